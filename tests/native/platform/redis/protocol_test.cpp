// The wire format: commands as arrays of bulk strings, replies read in pieces.
#include "platform/redis/protocol.h"

#include <gtest/gtest.h>

namespace zolk::platform::redis {
namespace {

TEST(RedisProtocolTest, CommandsAreArraysOfBulkStringsAndBinarySafe) {
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL, so the last argument is 5 bytes long.
  Command command({"SET", "k y", "a\0\r\nb"sv});
  // Each argument is written as its byte count, its raw bytes, then CRLF, so the CR LF inside the
  // value travel as data.
  EXPECT_EQ(command.wire(), "*3\r\n$3\r\nSET\r\n$3\r\nk y\r\n$5\r\na\0\r\nb\r\n"sv);
  // An empty argument is sent as $0 followed by an empty line.
  EXPECT_EQ(Command({"GET", ""}).wire(), "*2\r\n$3\r\nGET\r\n$0\r\n\r\n");
}

TEST(RedisProtocolTest, RepliesAreDecodedAcrossPartialReads) {
  using namespace std::string_view_literals;
  ReplyReader reader;
  std::string_view stream = "$5\r\nhe\0lo\r\n:42\r\n*2\r\n$1\r\na\r\n$0\r\n\r\n$-1\r\n-ERR no\r\n"sv;
  std::vector<Reply> replies;
  for (char c : stream) {  // one byte at a time
    reader.feed(&c, 1);
    // Drains every complete reply after each byte, because one byte can finish a reply and a
    // partial one must yield nothing yet.
    for (;;) {
      Result<std::optional<Reply>> r = reader.next();
      ASSERT_TRUE(r.ok());
      if (!*r) break;
      replies.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(*replies[0].optional_text().value(), std::string("he\0lo", 5));
  EXPECT_EQ(replies[1].integer().value(), 42);
  EXPECT_EQ(replies[2].text_list().value(), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(replies[3].is_nil());
  // A nil bulk string reads as an empty optional rather than as a failure.
  EXPECT_EQ(replies[3].optional_text().value(), std::nullopt);
  EXPECT_TRUE(replies[4].is_error());
  EXPECT_EQ(replies[4].error_text(), "ERR no");
  // Asking a reply for the wrong type fails with a message naming both types.
  EXPECT_EQ(replies[1].optional_text().error().display(), "Redis error: unexpected reply: expected a bulk string, got an integer");
  EXPECT_EQ(replies[0].integer().error().display(), "Redis error: unexpected reply: expected an integer, got a bulk string");
}

TEST(RedisProtocolTest, AProtocolErrorStaysAFailure) {
  ReplyReader reader;
  reader.feed("?what\r\n", 7);
  Result<std::optional<Reply>> first = reader.next();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().text().starts_with("protocol error: ")) << first.error().text();
  reader.feed(":1\r\n", 4);
  // After a protocol error, even well-formed input does not bring the reader back.
  EXPECT_FALSE(reader.next().ok());
}

}  // namespace
}  // namespace zolk::platform::redis

// What one Redis reply may hold: the budget's reading of the stream (small budgets, bytes fed
// whole and one at a time), then servers that declare or send too much, against the reader,
// the multiplexed client and a single connection's handshake.
#include <gtest/gtest.h>

#include <chrono>

#include "net_peers.h"
#include "platform/redis/client.h"
#include "platform/redis/protocol.h"
#include "platform/redis/single_connection.h"
#include "run_task.h"

namespace zolk::platform::redis {
namespace {

using namespace std::chrono_literals;

// How much of `stream` a budget of 10 bytes and 4 elements admits, and its refusal ("" for
// none); the same whether the bytes come at once or one at a time.
std::pair<size_t, std::string> admitted(std::string_view stream) {
  ReplyBudget whole(10, 4);
  size_t at_once = whole.admit(stream);
  ReplyBudget piecewise(10, 4);
  size_t one_by_one = 0;
  for (char c : stream) one_by_one += piecewise.admit({&c, 1});
  EXPECT_EQ(at_once, one_by_one) << stream;
  EXPECT_EQ(whole.refusal(), piecewise.refusal()) << stream;
  return {at_once, whole.refusal().value_or("")};
}

TEST(RedisReplyBudget, CountsElementsOverNestingAndBytesPerReply) {
  const std::string elements = "protocol error: a reply holds more than 4 aggregate elements";
  const std::string bytes = "protocol error: a reply holds more than 10 bytes";
  const std::string length = "protocol error: invalid length in a reply";
  struct Case { std::string stream; size_t admitted; std::string refusal; };
  const Case cases[] = {
      // Within the budget, each reply counted afresh.
      {"*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n*4\r\n$-1\r\n*-1\r\n*0\r\n+OK\r\n", 43, ""},
      {"$10\r\n0123456789\r\n$10\r\n0123456789\r\n", 34, ""},
      {"*2\r\n$4\r\naaaa\r\n$6\r\nbbbbbb\r\n", 26, ""},
      {"$7\r\n*999999\r\n", 13, ""},  // a bulk string's bytes are not read as lines
      {"-ERR a\nb\r\n", 10, ""},      // a lone LF belongs to the line, as hiredis reads it
      // Past the budget: nothing from the refused line on reaches hiredis whole.
      {"*5\r\n", 3, elements},
      {"*2\r\n*2\r\n:1\r\n:2\r\n*1\r\n", 19, elements},
      {"*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n*4\r\n", 24, ""},  // the next reply starts again
      {"$11\r\n", 4, bytes},
      {"*2\r\n$4\r\naaaa\r\n$7\r\n", 17, bytes},
      {"+0123456789a\r\n", 11, bytes},
      {"+\n\n\n\n\n\n\n\n\n\n\n\n", 11, bytes},
      // Framing no reply of Redis has.
      {"$abc\r\n", 5, length},
      {"$-2\r\n", 4, length},
      {"*1\n2\r\n", 5, length},
      {"$99999999999999999999999\r\n", 23, length},
      {":1\r\n?x\r\n", 4, "protocol error: unknown reply type byte 0x3F"},
  };
  for (const Case& c : cases) {
    auto [n, refusal] = admitted(c.stream);
    EXPECT_EQ(n, c.admitted) << c.stream;
    EXPECT_EQ(refusal, c.refusal) << c.stream;
  }
}

TEST(RedisReplyBudget, TheReaderHandsOverEarlierRepliesThenFails) {
  ReplyReader reader;
  const std::string stream = ":7\r\n*" + std::to_string(kMaxReplyElements + 1) + "\r\n:1\r\n";
  EXPECT_FALSE(reader.feed(stream.data(), stream.size()));
  Result<std::optional<Reply>> first = reader.next();
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->integer().value(), 7);
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<Reply>> next = reader.next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().display(), "Redis error: protocol error: a reply holds more than 1048576 aggregate elements");
  }
  const std::string bulk = "$" + std::to_string(kMaxReplyBytes + 1) + "\r\n";
  ReplyReader other;
  EXPECT_FALSE(other.feed(bulk.data(), bulk.size()));
  EXPECT_EQ(other.next().error().text(), "protocol error: a reply holds more than 536870912 bytes");
  // The largest reply allowed is still read: a full budget of elements.
  ReplyReader full;
  std::string most = "*" + std::to_string(kMaxReplyElements) + "\r\n";
  for (uint64_t i = 0; i < kMaxReplyElements; ++i) most += ":1\r\n";
  EXPECT_TRUE(full.feed(most.data(), most.size()));
  Result<std::optional<Reply>> read = full.next();
  ASSERT_TRUE(read.ok() && *read);
}

// Servers that answer a command with five million small elements, with a bulk string past
// 512 MiB, or with nested arrays whose sum passes the budget: the request fails with a Redis
// error at once, the process does not grow, and the connection is dropped.
struct Hostile { std::string head; std::string unit; std::string refusal; };

std::vector<Hostile> hostile_replies() {
  std::string nested = "*4\r\n";
  for (int i = 0; i < 4; ++i) nested += "*300000\r\n";  // 1.2 million elements in all
  return {
      {"*5000000\r\n", ":1\r\n", "a reply holds more than 1048576 aggregate elements"},
      {"$600000000\r\n", "x", "a reply holds more than 536870912 bytes"},
      {nested, ":1\r\n", "a reply holds more than 1048576 aggregate elements"},
  };
}

TEST(RedisReplyBudget, TheClientDropsAConnectionWhoseReplyIsTooLarge) {
  for (const Hostile& h : hostile_replies()) {
    test::Flooder server(h.head, uint64_t(20) << 20, 64 * 1024, 0ms, h.unit);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    ClientOptions options;
    options.retries = 0;
    Result<Client> client = test::run(Client::connect(parse_url("redis://" + address).value(), options));
    ASSERT_TRUE(client.ok()) << client.error().display();
    const uint64_t resident_before = test::resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    Result<Reply> reply = test::run(client->execute(Command({"KEYS", "zolk:cache:*"})));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), ErrorKind::RedisError);
    EXPECT_EQ(reply.error().text(), "connection to " + address + " lost: protocol error: " + h.refusal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_LT(test::resident_bytes(), resident_before + (uint64_t(100) << 20));
  }
}

TEST(RedisReplyBudget, AHandshakeReplyPastTheBudgetFailsTheConnection) {
  for (const Hostile& h : hostile_replies()) {
    test::Flooder server(h.head, uint64_t(20) << 20, 64 * 1024, 0ms, h.unit);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const uint64_t resident_before = test::resident_bytes();
    Result<SingleConnection> opened =
        test::run(SingleConnection::open(parse_url("redis://:pw@" + address).value(), 2s, 2s));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), address + ": protocol error: " + h.refusal);
    EXPECT_LT(test::resident_bytes(), resident_before + (uint64_t(100) << 20));
  }
}

}  // namespace
}  // namespace zolk::platform::redis

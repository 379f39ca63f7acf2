// What one Redis reply may hold: the budget's reading of the stream (small budgets, bytes fed
// whole and one at a time), then servers that declare or send too much, or send a line that
// does not end, against the reader, the multiplexed client and a single connection's handshake.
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

// How much of `stream` a budget of `max_bytes` (10) and 4 elements, its lines held to
// `max_line` bytes, admits, and its refusal ("" for none); the same whether the bytes come at
// once or one at a time.
std::pair<size_t, std::string> admitted(std::string_view stream, uint64_t max_bytes = 10,
                                        uint64_t max_line = kMaxLineBytes) {
  ReplyBudget whole(max_bytes, 4, max_line);
  size_t at_once = whole.admit(stream);
  ReplyBudget piecewise(max_bytes, 4, max_line);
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

TEST(RedisReplyBudget, ALineHoldsAtMostItsBound) {
  const std::string line = "protocol error: a reply line holds more than 8 bytes";
  struct Case { std::string stream; size_t admitted; std::string refusal; };
  const Case cases[] = {
      // Eight bytes of text, whatever the line's type; a bulk string's bytes are no line.
      {"+12345678\r\n-12345678\r\n:12345678\r\n+\r\n", 36, ""},
      {"+1234567\n\r\n", 11, ""},  // a lone LF is text
      {"$20\r\n0123456789abcdefghij\r\n", 27, ""},
      // Past the bound: the ninth byte (which might still have been the CR) is the last let
      // through, and hiredis never sees the line whole.
      {"+123456789\r\n", 10, line},
      {"+12345678\n\r\n", 10, line},
      {":1234567890123\r\n", 10, line},
      {"-" + std::string(1000, 'e'), 10, line},
      {"*2\r\n+OK\r\n+123456789\r\n", 19, line},
  };
  for (const Case& c : cases) {
    auto [n, refusal] = admitted(c.stream, 100, 8);
    EXPECT_EQ(n, c.admitted) << c.stream;
    EXPECT_EQ(refusal, c.refusal) << c.stream;
  }
  // The reply's bytes still count the lines; whichever bound a line passes first is named.
  EXPECT_EQ(admitted("*2\r\n+12\r\n+1234567\r\n", 10, 8),
            std::make_pair(size_t(17), std::string("protocol error: a reply holds more than 10 bytes")));
}

// hiredis looks for a line's end from the line's start each time it is asked for a reply; the
// reader asks it only once an item has ended, so a line that comes in small pieces costs time
// in proportion to its length. (Asked after every byte, hiredis took seconds over these lines.)
TEST(RedisReplyBudget, ALineComingInPiecesIsSearchedOnce) {
  const std::string line = "+" + std::string(kMaxLineBytes, 's') + "\r\n";
  ReplyReader reader;
  int replies = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    for (char c : line) {
      ASSERT_TRUE(reader.feed(&c, 1));
      Result<std::optional<Reply>> next = reader.next();
      ASSERT_TRUE(next.ok());
      if (!*next) continue;
      ++replies;
      EXPECT_EQ((*next)->optional_text().value()->size(), kMaxLineBytes);
    }
  }
  EXPECT_EQ(replies, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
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

// Servers that answer with one line that does not end: 100 MiB of an error line answering the
// handshake's AUTH, or a status line without end answering the first command after a good
// handshake. Each is refused at the line's bound, in a few reads, long before the time limit
// (it once took minutes of one core, searching the growing line again after every read), the
// process does not grow, and the failure quotes none of the line.
constexpr uint64_t kHundredMiB = uint64_t(100) << 20;
constexpr uint64_t kEndless = ~uint64_t(0);

void expect_refused_line(const Error& error, const std::string& start, std::chrono::steady_clock::duration took,
                         uint64_t resident_before) {
  EXPECT_EQ(error.kind(), ErrorKind::RedisError);
  EXPECT_EQ(error.text(), start + "protocol error: a reply line holds more than 65536 bytes");
  EXPECT_LT(error.text().size(), 200u);
  EXPECT_LT(took, 1s);  // the limit is 5 s
  EXPECT_LT(test::resident_bytes(), resident_before + (uint64_t(100) << 20));
}

TEST(RedisReplyBudget, AHandshakeAnsweredWithAnEndlessErrorLineFailsAtOnce) {
  test::Flooder server("-ERR ", kHundredMiB, 64 * 1024, 0ms, "e");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const Url url = parse_url("redis://:pw@" + address).value();

  uint64_t resident_before = test::resident_bytes();
  auto start = std::chrono::steady_clock::now();
  Result<SingleConnection> opened = test::run(SingleConnection::open(url, 5s, 5s));
  ASSERT_FALSE(opened.ok());
  expect_refused_line(opened.error(), address + ": ", std::chrono::steady_clock::now() - start, resident_before);

  ClientOptions options;
  options.retries = 0;
  resident_before = test::resident_bytes();
  start = std::chrono::steady_clock::now();
  Result<Client> client = test::run(Client::connect(url, options));
  ASSERT_FALSE(client.ok());
  expect_refused_line(client.error(), address + ": ", std::chrono::steady_clock::now() - start, resident_before);
}

TEST(RedisReplyBudget, AnEndlessStatusLineAfterAGoodHandshakeFailsAtOnce) {
  test::Flooder server("+", kEndless, 64 * 1024, 0ms, "s", "+OK\r\n");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const Url url = parse_url("redis://:pw@" + address).value();

  Result<SingleConnection> connection = test::run(SingleConnection::open(url, 5s, 5s));
  ASSERT_TRUE(connection.ok()) << connection.error().display();
  uint64_t resident_before = test::resident_bytes();
  auto start = std::chrono::steady_clock::now();
  Result<Reply> reply = test::run(connection->execute(Command({"GET", "k"})));
  ASSERT_FALSE(reply.ok());
  expect_refused_line(reply.error(), address + ": ", std::chrono::steady_clock::now() - start, resident_before);
  EXPECT_FALSE(connection->usable());

  ClientOptions options;
  options.retries = 0;
  Result<Client> client = test::run(Client::connect(url, options));
  ASSERT_TRUE(client.ok()) << client.error().display();
  resident_before = test::resident_bytes();
  start = std::chrono::steady_clock::now();
  reply = test::run(client->execute(Command({"GET", "k"})));
  ASSERT_FALSE(reply.ok());
  expect_refused_line(reply.error(), "connection to " + address + " lost: ", std::chrono::steady_clock::now() - start,
                      resident_before);
}

// An error line within the bound but longer than any real one: the failure quotes its first
// 512 bytes, in the handshake and after it.
TEST(RedisReplyBudget, ALongErrorReplyIsQuotedInPart) {
  const std::string text = "ERR " + std::string(60000, 'e');
  const std::string quoted = text.substr(0, kErrorTextBytes) + "...";
  {
    test::Flooder server("-" + text + "\r\n", 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    Result<SingleConnection> opened = test::run(SingleConnection::open(parse_url("redis://:pw@" + address).value(), 5s, 5s));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "AUTH refused by " + address + ": " + quoted);
  }
  test::Flooder server("-" + text + "\r\n", 0);
  ClientOptions options;
  options.retries = 0;
  Result<Client> client = test::run(Client::connect(parse_url("redis://127.0.0.1:" + std::to_string(server.port())).value(), options));
  ASSERT_TRUE(client.ok());
  Result<Reply> reply = test::run(client->execute(Command({"GET", "k"})));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().display(), "Redis error: " + quoted);
}

}  // namespace
}  // namespace zolk::platform::redis

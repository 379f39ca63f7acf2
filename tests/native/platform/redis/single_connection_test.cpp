// The single connection against the real server on 127.0.0.1:6379: commands on the selected
// database one after another, error replies, refusals at opening, the opening's one limit
// (against a silent peer), and the reply of a blocking command cut short left owed.
#include "platform/redis/single_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "../../net_peers.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/timer.h"

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each command's reply as text ("nil", a number, a text) or "failed: {error}", all on one
// connection; the opening's failure alone when it fails.
asio::awaitable<Result<std::vector<std::string>>> session(std::string url, std::vector<std::vector<std::string>> commands) {
  Result<SingleConnection> connection = co_await SingleConnection::open(parse_url(url).value(), 2000ms, 2000ms);
  if (!connection) co_return std::move(connection).error();
  std::vector<std::string> seen;
  for (const auto& args : commands) {
    Command command(args);
    Result<Reply> reply = co_await connection->execute(command);
    if (!reply) seen.push_back("failed: " + reply.error().text());
    else if (reply->is_nil()) seen.push_back("nil");
    else if (auto n = reply->integer()) seen.push_back(std::to_string(*n));
    else seen.push_back(*reply->optional_text().value());
  }
  co_return seen;
}

TEST(RedisSingleConnectionTest, CommandsRunInOrderOnTheSelectedDatabase) {
  std::string big(100000, 'x');  // a reply longer than one read
  auto seen = runtime::block_on(session("redis://127.0.0.1:6379/3", {{"SET", "zolk:test:single:k", big},
                                                                     {"GET", "zolk:test:single:k"},
                                                                     {"LPUSH", "zolk:test:single:k", "v"},
                                                                     {"DEL", "zolk:test:single:k"},
                                                                     {"GET", "zolk:test:single:k"}}));
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  ASSERT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[0], "OK");
  EXPECT_EQ((*seen)[1], big);
  EXPECT_EQ((*seen)[2].rfind("failed: WRONGTYPE", 0), 0u) << (*seen)[2];
  EXPECT_EQ((*seen)[3], "1");
  EXPECT_EQ((*seen)[4], "nil");
}

asio::awaitable<Result<SingleConnection>> open_on(std::string url) {
  co_return co_await SingleConnection::open(parse_url(url).value(), 2000ms, 2000ms);
}

asio::awaitable<Result<std::string>> run_command(SingleConnection* connection, std::vector<std::string> args) {
  Command command(args);
  Result<Reply> reply = co_await connection->execute(command);
  if (!reply) co_return std::move(reply).error();
  if (auto n = reply->integer()) co_return std::to_string(*n);
  co_return *reply->optional_text().value();
}

// Each block_on is a loop of its own that ends with the call, as a blocking Python call's does.
TEST(RedisSingleConnectionTest, ServesTheLoopsOfLaterCallsUntilTheServerDropsIt) {
  Result<SingleConnection> connection = runtime::block_on(open_on("redis://127.0.0.1:6379/3"));
  ASSERT_TRUE(connection.ok());
  EXPECT_EQ(runtime::block_on(run_command(&*connection, {"SET", "zolk:test:single:loops", "1"})).value(), "OK");
  std::string id = runtime::block_on(run_command(&*connection, {"CLIENT", "ID"})).value();
  EXPECT_EQ(runtime::block_on(run_command(&*connection, {"INCR", "zolk:test:single:loops"})).value(), "2");
  EXPECT_TRUE(connection->usable());

  Result<SingleConnection> killer = runtime::block_on(open_on("redis://127.0.0.1:6379/3"));
  EXPECT_EQ(runtime::block_on(run_command(&*killer, {"CLIENT", "KILL", "ID", id})).value(), "1");
  EXPECT_EQ(runtime::block_on(run_command(&*killer, {"DEL", "zolk:test:single:loops"})).value(), "1");
  // The server's close reaches this end a moment after the kill's reply.
  for (auto end = std::chrono::steady_clock::now() + 2s; connection->usable() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(connection->usable());
  Result<std::string> after = runtime::block_on(run_command(&*connection, {"PING"}));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "127.0.0.1:6379: reading failed: connection closed by the peer");
  EXPECT_EQ(runtime::block_on(run_command(&*connection, {"PING"})).error().text(),
            "the connection to 127.0.0.1:6379 is closed");
}

// A BLPOP cut short: by a time limit around it, `after` in, or by the connection's own
// request limit. True when it was cut short.
asio::awaitable<Result<bool>> blpop_cut_short(SingleConnection* connection, std::string key,
                                              std::optional<std::chrono::milliseconds> after) {
  Command blpop({"BLPOP", key, "5"});
  if (after) co_return !co_await runtime::with_timeout(connection->execute_or_owe(blpop), *after);
  Result<Reply> reply = co_await connection->execute_or_owe(blpop);
  co_return !reply.ok() && reply.error().text().find("timed out") != std::string::npos;
}

// The owed reply's entry, or "nil".
asio::awaitable<Result<std::string>> owed_entry(SingleConnection* connection, std::chrono::milliseconds limit) {
  Result<Reply> reply = co_await connection->read_owed_reply(limit);
  if (!reply) co_return std::move(reply).error();
  if (reply->is_nil()) co_return std::string("nil");
  co_return reply->text_list().value().at(1);
}

// A blocking command cut short while the server holds it (cancelled, or past the request
// limit) keeps the connection, owing the reply: what the command takes later is read there,
// not lost with a closed connection.
TEST(RedisSingleConnectionTest, ABlockingCommandCutShortLeavesItsReplyOwedOnTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds request_limit;
    std::optional<std::chrono::milliseconds> cancelled_after;
  };
  const Case cases[] = {{"cancelled", 2000ms, 100ms}, {"past its request limit", 100ms, std::nullopt}};
  const std::string key = "zolk:test:single:owed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SingleConnection> connection =
        runtime::block_on(SingleConnection::open(parse_url("redis://127.0.0.1:6379/3").value(), 2000ms, c.request_limit));
    Result<SingleConnection> other = runtime::block_on(open_on("redis://127.0.0.1:6379/3"));
    ASSERT_TRUE(connection.ok() && other.ok());
    (void)runtime::block_on(run_command(&*other, {"DEL", key}));

    EXPECT_TRUE(runtime::block_on(blpop_cut_short(&*connection, key, c.cancelled_after)).value());
    EXPECT_TRUE(connection->owes_reply());
    EXPECT_EQ(runtime::block_on(run_command(&*connection, {"PING"})).error().text(),
              "the connection to 127.0.0.1:6379 still owes a reply");
    Result<std::string> early = runtime::block_on(owed_entry(&*connection, 50ms));
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(connection->owes_reply()) << "time running out leaves the reply owed";

    EXPECT_EQ(runtime::block_on(run_command(&*other, {"RPUSH", key, "taken"})).value(), "1");
    EXPECT_EQ(runtime::block_on(owed_entry(&*connection, 2000ms)).value(), "taken");
    EXPECT_FALSE(connection->owes_reply());
    EXPECT_EQ(runtime::block_on(run_command(&*connection, {"PING"})).value(), "PONG");
  }
}

TEST(RedisSingleConnectionTest, OpeningFailuresNameTheServerOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:s3cret@127.0.0.1:6379/3", "AUTH refused by 127.0.0.1:6379: "},
      {"redis://127.0.0.1:6379/100000", "SELECT 100000 refused by 127.0.0.1:6379: "},
      {"redis://:s3cret@127.0.0.1:1", "connecting to 127.0.0.1:1 failed"},
  };
  for (const auto& [url, prefix] : cases) {
    auto seen = runtime::block_on(session(url, {}));
    ASSERT_FALSE(seen.ok()) << url;
    EXPECT_EQ(seen.error().kind(), ErrorKind::RedisError);
    EXPECT_EQ(seen.error().text().rfind(prefix, 0), 0u) << seen.error().text();
    EXPECT_EQ(seen.error().text().find("s3cret"), std::string::npos);
  }
}

// The connect limit bounds the whole opening: a handshake step gets what the connect left of
// it, not a request limit of its own (the opening once took the connect limit plus one
// request limit per step).
TEST(RedisSingleConnectionTest, TheHandshakeEndsWithinTheConnectLimit) {
  test::Listener silent(test::Listener::Mode::Silent);
  std::string peer = "127.0.0.1:" + std::to_string(silent.port());
  for (const char* url : {"redis://:s3cret@{}/2", "redis://{}/2"}) {
    SCOPED_TRACE(url);
    std::string address = url;
    address.replace(address.find("{}"), 2, peer);
    auto start = std::chrono::steady_clock::now();
    Result<SingleConnection> opened = runtime::block_on(SingleConnection::open(parse_url(address).value(), 2s, 20s));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), peer + ": waiting for the reply timed out after 2000 ms");
    EXPECT_LT(took, 10s);  // slack for ThreadSanitizer on a loaded machine; the fault took 22 s
  }
}

}  // namespace
}  // namespace zolk::platform::redis

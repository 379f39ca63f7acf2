// The Redis client against the real server on 127.0.0.1:6379 and against loopback peers that
// misbehave: multiplexing, reconnection, time limits, the back-off and cancellation.
#include "platform/redis/client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <set>

#include "net_peers.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/task_group.h"
#include "platform/runtime/timer.h"
#include "redis_server.h"
#include "run_task.h"

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Clock;

// Unwraps the parse directly, so it assumes every URL text passed in is well formed.
Url url_of(const std::string& text) { return parse_url(text).value(); }

// Runs the connect coroutine to completion and throws the error's display text on failure, so a
// test that cannot connect stops here with the reason instead of going on with no client.
Client connect_or_fail(const std::string& text, ClientOptions options = {}) {
  Result<Client> client = test::run(Client::connect(url_of(text), options));
  if (!client) throw std::runtime_error(client.error().display());
  return std::move(*client);
}

// The outcome of one command as text: the reply's text or integer, "nil", or the failure.
std::string outcome(const Client& client, std::vector<std::string> args) {
  // Checks run in a fixed order: failure first, then nil, then integer. Anything left is read as
  // text, and because nil has already been returned, the optional it gives holds a value.
  Result<Reply> reply = test::run(client.execute(Command(args)));
  if (!reply) return "failed: " + reply.error().text();
  if (reply->is_nil()) return "nil";
  if (auto n = reply->integer()) return std::to_string(*n);
  return *reply->optional_text().value();
}

// Each INCR's reply is the counter after it: distinct replies prove the pairing.
asio::awaitable<void> count_once(Client client, std::vector<int64_t>* seen) {
  Command incr({"INCR", "zolk:test:client:counter"});  // g++ 12: no braced list inside co_await
  Result<Reply> r = co_await client.execute(std::move(incr));
  // A failed INCR is recorded as -1. No real reply can be -1, so a failure moves the set's lowest
  // value and breaks the check that it is 1.
  seen->push_back(r ? r->integer().value() : -1);
}

asio::awaitable<void> get_and_note(Client client, std::string* seen) {
  Command get({"GET", "k"});
  // Stores "reply" on success or the error's text, so the caller can tell a cancelled request from
  // an answered one.
  Result<Reply> r = co_await client.execute(std::move(get));
  *seen = r ? "reply" : r.error().text();
}

// Spawns the GET as its own task and returns after 20 ms, long before any reply could arrive, so
// the test can see what became of the request when this call ended.
asio::awaitable<Result<int>> spawn_get_then_return(Client client, std::string* seen) {
  runtime::spawn(get_and_note(client, seen));
  co_await runtime::sleep_for(20ms);
  co_return 0;
}

// Wraps sleep_for in a Result so block_on can drive it from a plain test thread.
asio::awaitable<Result<bool>> pause(Clock::duration d) { co_return co_await runtime::sleep_for(d); }

// Returns "connected" on success, so a test that expects a failure text sees a plain mismatch
// instead of a crash.
std::string connect_failure(const std::string& text, ClientOptions options) {
  Result<Client> client = test::run(Client::connect(url_of(text), options));
  return client ? "connected" : client.error().text();
}

TEST(RedisClientTest, CommandsRoundTripOnTheSelectedDatabase) {
  Client db2 = connect_or_fail("redis://127.0.0.1:6379/2");
  Client db0 = connect_or_fail("redis://127.0.0.1:6379");
  // A length of 5 is passed explicitly because the embedded NUL would end a C string. The value
  // also carries CR LF and a 0xff byte.
  std::string binary("a\0\r\n\xff", 5);
  EXPECT_EQ(outcome(db2, {"SET", "zolk:test:client:k", binary}), "OK");
  EXPECT_EQ(outcome(db2, {"GET", "zolk:test:client:k"}), binary);
  // The key set through database 2 is absent in database 0, which shows the /2 in the URL selected
  // the database.
  EXPECT_EQ(outcome(db0, {"GET", "zolk:test:client:k"}), "nil");
  // A server error comes back as a failed result carrying the server's own text, not as a reply.
  EXPECT_EQ(outcome(db2, {"SETEX", "zolk:test:client:k", "0", "v"}), "failed: ERR invalid expire time in 'setex' command");
  EXPECT_EQ(outcome(db2, {"DEL", "zolk:test:client:k"}), "1");
  EXPECT_EQ(db2.address(), "redis://127.0.0.1:6379/2");
}

TEST(RedisClientTest, ConcurrentCallersOnManyThreadsGetTheirOwnReplies) {
  Client client = connect_or_fail("redis://127.0.0.1:6379");
  // Clears the counter so the INCR replies start at 1.
  outcome(client, {"DEL", "zolk:test:client:counter"});
  constexpr int kThreads = 4, kTasksPerThread = 64;
  std::vector<std::vector<int64_t>> seen(kThreads);
  auto worker = [&](int t) {
    asio::io_context loop;
    // Each thread runs its own io_context with 64 coroutines, and all of them share the one
    // Client, so requests come both from many threads and from interleaved coroutines on each
    // thread.
    for (int i = 0; i < kTasksPerThread; ++i) asio::co_spawn(loop, count_once(client, &seen[t]), asio::detached);
    loop.run();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  // 256 distinct values running from 1 to 256 mean no reply was lost, duplicated or replaced by a
  // failure.
  EXPECT_EQ(all.size(), size_t{kThreads * kTasksPerThread});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kTasksPerThread);
  outcome(client, {"DEL", "zolk:test:client:counter"});
}

TEST(RedisClientTest, ReconnectsAfterTheServerKillsTheConnection) {
  Client client = connect_or_fail("redis://127.0.0.1:6379");
  Client admin = connect_or_fail("redis://127.0.0.1:6379");
  // The connection's server-side id, so the admin connection can kill exactly this one.
  std::string id = outcome(client, {"CLIENT", "ID"});
  EXPECT_EQ(outcome(admin, {"CLIENT", "KILL", "ID", id}), "1");
  // Gives the client time to see its connection closed before the next command.
  ASSERT_TRUE(runtime::block_on(pause(100ms)).ok());
  EXPECT_EQ(outcome(client, {"PING"}), "PONG");
  // A different id shows the PING went over a new connection.
  EXPECT_NE(outcome(client, {"CLIENT", "ID"}), id);
}

TEST(RedisClientTest, AServerThatNeverAnswersTimesOut) {
  test::Listener silent(test::Listener::Mode::Silent);
  ClientOptions options;
  options.reply_timeout = 100ms;
  Client client = connect_or_fail("redis://127.0.0.1:" + std::to_string(silent.port()), options);
  Clock::time_point start = Clock::now();
  // The 100 ms limit yields a message naming the peer and the limit, well within 1 s.
  EXPECT_EQ(outcome(client, {"GET", "k"}), "failed: no reply from 127.0.0.1:" + std::to_string(silent.port()) + " within 100 ms");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(RedisClientTest, ConnectingBacksOffThenReportsTheLastFailure) {
  ClientOptions options;
  options.first_delay = 10ms;  // at most 10 + 20 + 40 + 80 + 160 + 320 = 630 ms in all

  test::ClosedPort closed;
  Clock::time_point start = Clock::now();
  // The reported failure is the last attempt's, after the whole back-off.
  EXPECT_EQ(connect_failure("redis://" + closed.address(), options),
            "connecting to " + closed.address() + " failed: Connection refused");
  EXPECT_LT(Clock::now() - start, 3 * 630ms);  // room for ThreadSanitizer and a loaded machine

  // A server that drops every connection during AUTH: one attempt and six retries.
  test::Listener closing(test::Listener::Mode::Closing);
  std::string text = connect_failure("redis://:hunter2@127.0.0.1:" + std::to_string(closing.port()), options);
  EXPECT_EQ(closing.accepted(), 7);
  // The password from the URL must not appear anywhere in the failure text.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(RedisClientTest, RefusedCredentialsAreNotRepeated) {
  // With retries set to zero, a single refused AUTH ends the connect.
  std::string text = connect_failure("redis://:hunter2@127.0.0.1:6379", ClientOptions{.retries = 0});
  EXPECT_TRUE(text.starts_with("AUTH refused by 127.0.0.1:6379: ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// Real servers' error texts reach the caller whole: WRONGPASS and NOAUTH from a server of the
// test's own that wants a password, and a Lua script's error, the longest kind.
TEST(RedisClientTest, RealErrorTextsStayWhole) {
  test::RedisServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // Sets a password on the test's own server, so the connections below are refused or challenged.
  EXPECT_EQ(outcome(connect_or_fail(server.url()), {"CONFIG", "SET", "requirepass", "s3cret"}), "OK");
  EXPECT_EQ(connect_failure("redis://:wrong@" + address, ClientOptions{.retries = 0}),
            "AUTH refused by " + address + ": WRONGPASS invalid username-password pair or user is disabled.");
  // Connecting without a password succeeds here; the refusal arrives only as the first command's
  // NOAUTH error.
  EXPECT_EQ(outcome(connect_or_fail("redis://" + address), {"GET", "k"}), "failed: NOAUTH Authentication required.");

  Client shared = connect_or_fail("redis://127.0.0.1:6379");
  const std::string said(300, 'x');
  // A 300-byte message inside the Lua error, so the server's full text, including its
  // script-location suffix, must reach the caller unshortened.
  const std::string failed = outcome(shared, {"EVAL", "error('" + said + "')", "0"});
  EXPECT_TRUE(failed.starts_with("failed: ERR user_script:1: " + said + " script: ")) << failed;
  EXPECT_TRUE(failed.ends_with(", on @user_script:1.")) << failed;
}

TEST(RedisClientTest, AWaitingRequestEndsWithTheCallThatSpawnedIt) {
  test::Listener silent(test::Listener::Mode::Silent);
  ClientOptions options;
  // The 10 s reply limit is far above the 1 s bound below, so only cancellation, not the timeout,
  // can end the GET in time.
  options.reply_timeout = 10s;
  Client client = connect_or_fail("redis://127.0.0.1:" + std::to_string(silent.port()), options);
  std::string seen;
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(runtime::block_on(spawn_get_then_return(client, &seen)).ok());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(seen, "the request to 127.0.0.1:" + std::to_string(silent.port()) + " was cancelled");
}

TEST(RedisClientTest, AForkedChildLettingGoLeavesTheParentsConnectionAlone) {
  ClientOptions options;
  // A 1 s limit, so if the child's drop disturbed the parent's connection, the final PING would
  // fail quickly instead of hanging.
  options.reply_timeout = 1000ms;
  Client client = connect_or_fail("redis://127.0.0.1:6379", options);
  pid_t child = ::fork();
  if (child == 0) {
    { Client gone = std::move(client); }  // the child's copy of the last handle
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's connection still answers after the child's copy of the handle was destroyed.
  EXPECT_EQ(outcome(client, {"PING"}), "PONG");
}

}  // namespace
}  // namespace zolk::platform::redis

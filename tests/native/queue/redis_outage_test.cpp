// The Redis queue while its server dies and comes back, stalls, or refuses to take entries
// back, on servers of the tests' own: calls during an outage fail with Redis errors at once,
// the next calls after the restart succeed on the same endpoints, and no message sent before
// the outage is lost, the one handed out and not yet acknowledged included, nor one whose nack
// failed. A call cut short while the server stalls returns at once, and what it took lands in
// the list once, whenever the server answers, also after its consumer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "interrupted_call.h"
#include "log_capture.h"
#include "platform/runtime/timer.h"
#include "queue/backends/redis.h"
#include "queue/backends/redis_endpoints.h"
#include "redis_server.h"
#include "run_task.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;
using Clock = std::chrono::steady_clock;

QueueMessage message(uint8_t n) { return QueueMessage::create({n}); }

int64_t length(const std::string& url, const std::string& key) {
  return test::redis_command(url, {"LLEN", key}).integer().value();
}

// The list's length once it reads `expected`, or the last reading after `wait`.
int64_t length_reaching(const std::string& url, const std::string& key, int64_t expected, Clock::duration wait) {
  Clock::time_point end = Clock::now() + wait;
  for (;; std::this_thread::sleep_for(10ms)) {
    int64_t now = length(url, key);
    if (now == expected || Clock::now() >= end) return now;
  }
}

// A call cut short `after` it began: its blocking call interrupted (heard at the loop's next
// check), or a time limit around it. What it returned, and how long after the cut.
struct Cut {
  Status outcome;
  Clock::duration late;  // from the cut to the return
};
enum class CutBy { Interruption, TimeLimit };

template <class T>
Cut cut_short(Task<Result<T>> call, Clock::duration after, CutBy by) {
  Clock::time_point start = Clock::now();
  Status outcome;
  if (by == CutBy::Interruption) {
    Result<T> r = test::interrupted_after(after, std::move(call)).result;
    if (!r) outcome = std::move(r).error();
  } else {
    std::optional<Result<T>> r = run(platform::runtime::with_timeout(std::move(call), after));
    outcome = !r ? Status(Error::other("the time limit ran out")) : r->ok() ? Status{} : Status(r->error());
  }
  return {std::move(outcome), Clock::now() - start - after};
}

TEST(RedisQueueOutageTest, NothingSentIsLostAcrossAServerRestart) {
  test::RedisServer server;
  RedisQueue queue("zolk:test:queue:outage", platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  std::vector<QueueMessage> sent = {message(1), message(2), message(3)};
  for (const QueueMessage& m : sent) ASSERT_TRUE(run(producer->send(m)).ok());
  std::optional<QueueMessage> held = ok(run(consumer->receive()));
  ASSERT_EQ(held, sent[0]);

  server.kill();
  Clock::time_point start = Clock::now();
  Status during = run(producer->send(message(9)));
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(during.error().display().starts_with("Redis error: ")) << during.error().display();
  Result<std::optional<QueueMessage>> taken = run(consumer->receive());
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().display().starts_with("Redis error: ")) << taken.error().display();
  EXPECT_LT(Clock::now() - start, 2s);

  server.start();
  QueueMessage after = message(4);
  ASSERT_TRUE(run(producer->send(after)).ok());
  EXPECT_EQ(ok(run(consumer->receive())), sent[1]);
  EXPECT_EQ(ok(run(consumer->receive())), sent[2]);
  EXPECT_EQ(ok(run(consumer->receive())), after);
  EXPECT_TRUE(run(consumer->ack(held->id)).ok());
  EXPECT_EQ(ok(run(queue.get_stats())).message_count, 0u);
}

// A nack that cannot push its entry back keeps it as the oldest held under its id, ahead of an
// entry handed out under the same id after it, so the next nacks bring both back in turn.
TEST(RedisQueueOutageTest, AFailedNackKeepsItsEntryOldestUnderItsId) {
  test::RedisServer server;
  RedisQueue queue("zolk:test:queue:outage-nack", platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  QueueMessage first = message(1), second = message(2);
  second.id = first.id;
  ASSERT_TRUE(run(producer->send_batch({first, second})).ok());
  ASSERT_EQ(ok(run(consumer->receive())), first);
  ASSERT_EQ(ok(run(consumer->receive())), second);

  server.kill();
  EXPECT_FALSE(run(consumer->nack(first.id)).ok());
  server.start();
  ASSERT_TRUE(run(consumer->nack(first.id)).ok());
  ASSERT_TRUE(run(consumer->nack(first.id)).ok());
  first.retry_count = second.retry_count = 1;
  EXPECT_EQ(ok(run(consumer->receive())), first);
  EXPECT_EQ(ok(run(consumer->receive())), second);
}

// A receive cut short while the server is stalled returns at once, and the message its BLPOP
// takes when the server wakes comes back to the head of the list, also when the server refuses
// it at first (out of memory) and the consumer is dropped meanwhile. Old code gave the pop
// 500 ms, then closed its connection and lost the message, or kept a refused one in the
// consumer, lost with it.
TEST(RedisQueueOutageTest, AReceiveCutShortOnAStalledServerReturnsAtOnceAndLosesNothing) {
  struct Case {
    const char* name;
    CutBy by;
    bool refused_until_dropped;
  };
  const Case cases[] = {
      {"interrupted", CutBy::Interruption, false},
      {"time-limited", CutBy::TimeLimit, false},
      {"refused back until its consumer is gone", CutBy::Interruption, true},
  };
  test::RedisServer server;
  const std::string key = "zolk:test:queue:stalled-receive";
  RedisQueue queue(key, platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMessage m = message(1);
    ASSERT_TRUE(run(producer->send(m)).ok());
    auto consumer = ok(run(queue.create_consumer("c")));
    if (c.refused_until_dropped) test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "1"});
    {
      test::ServerStall stall(server.url(), 1.2);
      Cut cut = cut_short(consumer->receive(), 100ms, c.by);
      EXPECT_FALSE(cut.outcome.ok());
      EXPECT_LT(cut.late, 1s);
      if (c.refused_until_dropped) consumer.reset();
    }
    if (c.refused_until_dropped) {
      EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "the server takes nothing";
      test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "0"});
      consumer = ok(run(queue.create_consumer("c")));
    }
    ASSERT_EQ(length_reaching(server.url(), key, 1, 8s), 1) << "the message is back";
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  }
}

// A receive cut short whose message goes back over a link that holds the push longer than the
// request limit: the late reply is awaited, not taken as a refusal, so the message lands once,
// and the receive returned at once. Old code waited for that reply inside the receive (and,
// past its limit, kept the message while the server pushed it too).
TEST(RedisQueueOutageTest, APutBackWhoseReplyComesPastTheRequestLimitLandsOnce) {
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:late-put-back";
  RedisQueue queue(key, platform::redis::parse_url("redis://127.0.0.1:" + std::to_string(proxy.port())).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  QueueMessage m = message(1);
  ASSERT_TRUE(run(producer->send(m)).ok());
  proxy.delay_requests_holding("LPUSH", 6s);
  {
    test::ServerStall stall(server.url(), 1.0);  // the pop waits on it past the cut
    Cut cut = cut_short(consumer->receive(), 50ms, CutBy::TimeLimit);
    EXPECT_FALSE(cut.outcome.ok());
    EXPECT_LT(cut.late, 1s);
  }
  ASSERT_EQ(length_reaching(server.url(), key, 1, 10s), 1) << "the message is back";
  proxy.delay_requests_holding("", 0ms);
  EXPECT_EQ(ok(run(consumer->receive())), m);
  ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "pushed twice";
}

// A nack cut short while its push waits on a stalled server returns at once; the push lands
// once the server wakes, and the message stays held until then, so a second nack of its id
// puts nothing back. Old code returned only when the server answered.
TEST(RedisQueueOutageTest, ANackCutShortInItsPushReturnsAtOnceAndThePushLandsOnce) {
  test::RedisServer server;
  const std::string key = "zolk:test:queue:stalled-nack";
  RedisQueue queue(key, platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  for (CutBy by : {CutBy::Interruption, CutBy::TimeLimit}) {
    SCOPED_TRACE(by == CutBy::Interruption ? "interrupted" : "time-limited");
    QueueMessage m = message(1);
    ASSERT_TRUE(run(producer->send(m)).ok());
    ASSERT_EQ(ok(run(consumer->receive())), m);
    {
      test::ServerStall stall(server.url(), 2.5);  // over the nack's 1 s wait and its push
      Cut cut = cut_short(consumer->nack(m.id), 1200ms, by);
      EXPECT_FALSE(cut.outcome.ok());
      EXPECT_LT(cut.late, 1s);
      ASSERT_TRUE(run(consumer->nack(m.id)).ok());  // finds the message claimed: waits only
    }
    ASSERT_EQ(length_reaching(server.url(), key, 1, 5s), 1) << "the push landed";
    m.retry_count = 1;
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
    EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "pushed twice";
  }
}

// An entry the server still refuses when the background ends is reported as an error naming
// its message: never dropped in silence.
TEST(RedisQueueOutageTest, AnEntryStillRefusedWhenTheBackgroundEndsIsReportedWithItsId) {
  test::RedisServer server;
  test::LogCapture log;
  const std::string key = "zolk:test:queue:refused-at-the-end";
  platform::redis::Url url = platform::redis::parse_url(server.url()).value();
  RedisQueue queue(key, url);
  QueueMessage m = message(1);
  ASSERT_TRUE(run(ok(run(queue.create_producer()))->send(m)).ok());
  test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "1"});
  {
    platform::redis::Background background;
    EndpointConnection connection = ok(run(EndpointConnection::open(url, EndpointConnection::Requests::Blocking)));
    RedisQueueConsumer consumer(key, url, std::move(connection), background);
    ASSERT_EQ(ok(run(consumer.receive())), m);
    consumer.give_back({m});
    for (Clock::time_point end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (!log.texts(platform::LogLevel::Warn, "zolk::queue::backends::redis_backend").empty()) break;
    }
  }
  std::vector<std::string> warned = log.texts(platform::LogLevel::Warn, "zolk::queue::backends::redis_backend");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("Putting message " + m.id + " back in " + key + " was refused, and is tried again until "
                            "the server takes it: OOM command not allowed", 0), 0u) << warned[0];
  EXPECT_EQ(log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend"),
            std::vector<std::string>{"Message " + m.id + " was not put back in " + key +
                                     " before the Redis background ended"});
  EXPECT_EQ(length(server.url(), key), 0);
}

}  // namespace
}  // namespace zolk::queue::backends

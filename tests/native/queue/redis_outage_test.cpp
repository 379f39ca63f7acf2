// The Redis queue while its server dies and comes back: calls during the outage fail with
// Redis errors at once, the next calls after the restart succeed on the same endpoints, and no
// message sent before the outage is lost, the one handed out and not yet acknowledged included,
// nor one whose nack failed.
#include <gtest/gtest.h>

#include <chrono>

#include "run_task.h"
#include "queue/backends/redis.h"
#include "redis_server.h"

namespace zolk::queue::backends {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;
using Clock = std::chrono::steady_clock;

QueueMessage message(uint8_t n) { return QueueMessage::create({n}); }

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

}  // namespace
}  // namespace zolk::queue::backends

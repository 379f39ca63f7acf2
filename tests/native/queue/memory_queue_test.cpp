// The in-process queue's own delivery, settling, pausing and statistics rules beyond the
// contract table (queue_contract_test.cpp), and many producers and consumers on one queue.
#include "queue/backends/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "run_task.h"

namespace zolk::queue::backends {
namespace {

using test::run;

struct Fixture {
  MemoryQueue queue{"orders"};
  std::unique_ptr<QueueProducer> producer = std::move(run(queue.create_producer())).value();

  std::unique_ptr<QueueConsumer> consumer(const std::string& id) {
    return std::move(run(queue.create_consumer(id))).value();
  }
  QueueMessage send(uint8_t byte) {
    QueueMessage m = QueueMessage::create({byte});
    EXPECT_TRUE(run(producer->send(m)).ok());
    return m;
  }
  QueueStats stats() { return std::move(run(queue.get_stats())).value(); }
};

// The payload byte of what a receive handed out, 0 for nothing.
uint8_t receive(const QueueConsumer& c) {
  std::optional<QueueMessage> m = std::move(run(c.receive())).value();
  return m ? m->payload.at(0) : 0;
}

std::optional<QueueMessage> receive_message(const QueueConsumer& c) { return std::move(run(c.receive())).value(); }

TEST(MemoryQueueTest, NewQueueIsEmpty) {
  Fixture f;
  EXPECT_EQ(receive(*f.consumer("A")), 0);
  QueueStats expected;
  expected.queue_name = "orders";
  expected.producer_count = 1;
  EXPECT_EQ(f.stats(), expected);
}

TEST(MemoryQueueTest, UnsettledMessageIsHandedOutOnceMoreThenForgotten) {
  Fixture f;
  QueueMessage m1 = f.send(1);
  f.send(2);
  auto a = f.consumer("A");
  std::optional<QueueMessage> first = receive_message(*a);
  std::optional<QueueMessage> again = receive_message(*a);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, m1);
  EXPECT_EQ(*again, m1);
  // The redelivered message is no longer held: settling it does nothing.
  EXPECT_TRUE(run(a->nack(m1.id)).ok());
  EXPECT_EQ(f.stats().message_count, 1u);
  EXPECT_EQ(receive(*a), 2);
  EXPECT_EQ(receive(*a), 2);
  EXPECT_EQ(receive(*a), 0);
}

// What a batch took goes back ahead of the waiting messages, in its order, once each (a batch
// takes a message and then its redelivery) and no longer in flight, so nothing is handed out
// twice after it.
TEST(MemoryQueueTest, MessagesGivenBackGoAheadOfTheWaitingOnesOnceEach) {
  Fixture f;
  QueueMessage m1 = f.send(1), m2 = f.send(2);
  f.send(3);
  auto a = f.consumer("A");
  std::vector<std::optional<QueueMessage>> batch = std::move(run(a->receive_multi(3))).value();
  ASSERT_EQ(batch, (std::vector<std::optional<QueueMessage>>{m1, m1, m2}));
  a->give_back({m1, m1, m2});
  EXPECT_EQ(f.stats().message_count, 3u);
  auto b = f.consumer("B");
  EXPECT_EQ(receive(*b), 1);
  EXPECT_TRUE(run(b->ack(m1.id)).ok());
  EXPECT_EQ(receive(*a), 2) << "A's in-flight message went back: A takes the next";
  EXPECT_TRUE(run(a->ack(m2.id)).ok());
  EXPECT_EQ(receive(*b), 3);
}

TEST(MemoryQueueTest, AckSettlesAndNackRequeuesBehindEveryWaitingMessage) {
  Fixture f;
  QueueMessage m1 = f.send(1);
  f.send(2);
  f.send(3);
  auto a = f.consumer("A");
  EXPECT_EQ(receive(*a), 1);
  EXPECT_TRUE(run(a->nack(m1.id)).ok());
  EXPECT_EQ(f.stats().message_count, 3u);
  std::optional<QueueMessage> m2 = receive_message(*a);
  EXPECT_TRUE(run(a->ack(m2->id)).ok());
  EXPECT_EQ(receive(*a), 3);
  // m3 once more, no longer held, so acking it settles nothing; the requeued m1 comes last.
  EXPECT_TRUE(run(a->ack(receive_message(*a)->id)).ok());
  std::optional<QueueMessage> back = receive_message(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, m1.id);
  EXPECT_EQ(back->retry_count, 1u);
  EXPECT_EQ(back->timestamp, m1.timestamp);

  // The limit carried with the message is not enforced.
  QueueMessage tired = QueueMessage::create({9});
  tired.retry_count = 3;
  EXPECT_TRUE(run(f.producer->send(tired)).ok());
  auto b = f.consumer("B");
  EXPECT_EQ(receive(*b), 9);
  EXPECT_TRUE(run(b->nack(tired.id)).ok());
  EXPECT_EQ(receive_message(*b)->retry_count, 4u);
}

TEST(MemoryQueueTest, SettlingWhatTheConsumerDoesNotHoldChangesNothing) {
  Fixture f;
  QueueMessage m1 = f.send(1);
  auto a = f.consumer("A");
  auto b = f.consumer("B");
  EXPECT_EQ(receive(*a), 1);
  for (const QueueConsumer* c : {a.get(), b.get()}) {
    EXPECT_TRUE(run(c->ack("no-such-id")).ok());
    EXPECT_TRUE(run(c->nack("no-such-id")).ok());
  }
  EXPECT_TRUE(run(b->ack(m1.id)).ok());
  EXPECT_TRUE(run(b->nack(m1.id)).ok());
  EXPECT_EQ(f.stats().message_count, 0u);
  EXPECT_EQ(receive(*a), 1);  // still A's to redeliver
}

TEST(MemoryQueueTest, ConsumersTakeDistinctMessagesAndIdentifiersShareTheInFlightOne) {
  Fixture f;
  QueueMessage m1 = f.send(1);
  QueueMessage m2 = f.send(2);
  auto a = f.consumer("A");
  auto b = f.consumer("B");
  EXPECT_EQ(receive(*a), 1);
  EXPECT_EQ(receive(*b), 2);
  EXPECT_EQ(f.stats().consumer_count, 2u);
  EXPECT_TRUE(run(a->ack(m1.id)).ok());
  EXPECT_TRUE(run(b->ack(m2.id)).ok());
  EXPECT_EQ(f.stats().consumer_count, 2u);

  f.send(3);
  auto a_twin = f.consumer("A");
  EXPECT_EQ(receive(*a), 3);
  EXPECT_EQ(receive(*a_twin), 3);
}

TEST(MemoryQueueTest, PausedConsumerReceivesNothingUntilResumed) {
  Fixture f;
  f.send(1);
  f.send(2);
  auto a = f.consumer("A");
  EXPECT_EQ(receive(*a), 1);
  EXPECT_TRUE(run(a->pause()).ok());
  EXPECT_EQ(receive(*a), 0);
  EXPECT_EQ(receive(*f.consumer("A")), 1);  // another object with the same identifier is not paused
  f.send(3);
  EXPECT_EQ(f.stats().message_count, 2u);
  EXPECT_TRUE(run(a->resume()).ok());
  EXPECT_EQ(receive(*a), 2);
  EXPECT_EQ(receive(*a), 2);
  EXPECT_EQ(receive(*a), 3);
}

TEST(MemoryQueueTest, PurgeAndDestroyEmptyTheQueueWhichStaysUsable) {
  for (bool destroy : {false, true}) {
    Fixture f;
    QueueMessage m1 = f.send(1);
    f.send(2);
    auto a = f.consumer("A");
    EXPECT_EQ(receive(*a), 1);
    EXPECT_TRUE(run(destroy ? f.queue.destroy() : f.queue.purge()).ok());
    QueueStats s = f.stats();
    EXPECT_EQ(s.message_count, 0u);
    EXPECT_EQ(s.consumer_count, 0u);
    EXPECT_TRUE(run(a->nack(m1.id)).ok());
    EXPECT_EQ(receive(*a), 0);
    f.send(5);
    EXPECT_EQ(receive(*a), 5);
  }
}

TEST(MemoryQueueTest, ProducersAreNotCounted) {
  Fixture f;
  auto second = std::move(run(f.queue.create_producer())).value();
  EXPECT_EQ(f.stats().producer_count, 1u);
}

// A temporary message made inside the co_await expression must arrive intact: made as an
// aggregate, g++ 12 moved it byte by byte and its header map was freed from the wrong place.
boost::asio::awaitable<void> send_temporaries(const Queue& queue) {
  auto out = std::move(co_await queue.create_producer()).value();
  auto in = std::move(co_await queue.create_consumer("c")).value();
  for (int i = 0; i < 3; ++i) {
    Status sent = co_await out->send(QueueMessage{});
    EXPECT_TRUE(sent.ok());
  }
  for (int i = 0; i < 3; ++i) {
    std::optional<QueueMessage> m = std::move(co_await in->receive()).value();
    EXPECT_TRUE(m);
    if (!m) co_return;
    m->headers["added"] = "after the trip";
    Status acked = co_await in->ack(m->id);
    EXPECT_TRUE(acked.ok());
  }
}

TEST(MemoryQueueTest, TemporaryMessagesSurviveTheAwait) {
  MemoryQueue queue("temporaries");
  run(send_temporaries(queue));
}

// ---- Many producers and consumers on one queue ----

constexpr int kThreads = 8;
constexpr int kPerProducer = 5000;

boost::asio::awaitable<void> produce(const Queue& queue, int producer) {
  auto out = std::move(co_await queue.create_producer()).value();
  for (int i = 0; i < kPerProducer; ++i) {
    QueueMessage m = QueueMessage::create({uint8_t(producer), uint8_t(i >> 8), uint8_t(i)});
    Status sent = co_await out->send(std::move(m));
    EXPECT_TRUE(sent.ok());
  }
}

struct Tally {
  std::mutex mu;
  std::multiset<std::vector<uint8_t>> payloads;
  std::set<std::string> ids;
  std::atomic<int> received{0};
  std::atomic<int> producers_done{0};
};

// Takes messages until every one was counted, or until the producers are done and the queue
// has nothing for it: what is left then is in another consumer's hands, so a lost message ends
// the test with a short count instead of a consumer waiting for it forever.
boost::asio::awaitable<void> consume(const Queue& queue, std::string consumer_id, Tally& tally) {
  auto in = std::move(co_await queue.create_consumer(consumer_id)).value();
  while (tally.received.load() < kThreads * kPerProducer) {
    bool producers_done = tally.producers_done.load() == kThreads;
    std::optional<QueueMessage> m = std::move(co_await in->receive()).value();
    if (!m) {
      if (producers_done) break;
      continue;
    }
    Status acked = co_await in->ack(m->id);
    EXPECT_TRUE(acked.ok());
    {
      std::lock_guard lock(tally.mu);
      EXPECT_TRUE(tally.ids.insert(m->id).second) << "delivered twice: " << m->id;
      tally.payloads.insert(m->payload);
    }
    ++tally.received;
  }
}

// Which consumer takes how many messages is the scheduler's business (on a loaded machine a
// consumer may find the queue drained before it starts); what the queue promises is that each
// message is delivered once and nothing is left waiting or unsettled.
TEST(MemoryQueueTest, EightProducersAndEightConsumersDeliverEachMessageExactlyOnce) {
  MemoryQueue queue("busy");
  Tally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      run(produce(queue, t));
      ++tally.producers_done;
    });
    threads.emplace_back([&, t] { run(consume(queue, "consumer-" + std::to_string(t), tally)); });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(tally.received.load(), kThreads * kPerProducer);
  std::multiset<std::vector<uint8_t>> expected;
  for (int p = 0; p < kThreads; ++p)
    for (int i = 0; i < kPerProducer; ++i) expected.insert({uint8_t(p), uint8_t(i >> 8), uint8_t(i)});
  EXPECT_EQ(tally.payloads, expected);
  QueueStats s = std::move(run(queue.get_stats())).value();
  EXPECT_EQ(s.message_count, 0u);
  // An unsettled message would be handed to its consumer's identifier again.
  for (int t = 0; t < kThreads; ++t) {
    std::unique_ptr<QueueConsumer> again = std::move(run(queue.create_consumer("consumer-" + std::to_string(t)))).value();
    EXPECT_FALSE(receive_message(*again)) << "consumer-" << t;
  }
}

}  // namespace
}  // namespace zolk::queue::backends

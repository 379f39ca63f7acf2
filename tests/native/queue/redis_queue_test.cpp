// The Redis queue against the real server on 127.0.0.1:6379, read and written with a raw
// connection beside it: the entry form, settling, poison entries, a connection dropped by the
// server, failures, receives and settles given up part-way; then the manager's Redis path and
// its pooled connection. Tests run as parallel processes: keys are unique per test and only
// the kill test uses database 6.
#include "queue/backends/redis.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "interrupted_call.h"
#include "log_capture.h"
#include "net_peers.h"
#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "queue/manager.h"
#include "redis_server.h"
#include "run_task.h"

namespace zolk::queue::backends {
namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;
using test::ok;
using test::run;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "redis://127.0.0.1:6379/5";

redis::Url url_of(const std::string& text) { return redis::parse_url(text).value(); }

// One command on a connection of its own, beside the queue's.
redis::Reply raw(std::vector<std::string> args, const std::string& server = kServer) {
  return test::redis_command(server, std::move(args));
}

// The queue under a key no other test uses, emptied first.
RedisQueue fresh_queue(const std::string& name, const std::string& server = kServer) {
  std::string key = "zolk:test:queue:" + name;
  raw({"DEL", key}, server);
  return RedisQueue(key, url_of(server));
}

std::unique_ptr<QueueProducer> producer_of(const RedisQueue& q) { return ok(run(q.create_producer())); }
std::unique_ptr<QueueConsumer> consumer_of(const RedisQueue& q) { return ok(run(q.create_consumer("c"))); }
uint64_t length_of(const RedisQueue& q) { return ok(run(q.get_stats())).message_count; }

template <class T>
std::string ok_or_text(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

QueueMessage sample(std::vector<uint8_t> payload) {
  QueueMessage m = QueueMessage::create(std::move(payload));
  m.headers["kind"] = "test";
  return m;
}

TEST(RedisQueueTest, EntriesAreTheMessagesJsonInSendOrderAndReadBack) {
  RedisQueue q = fresh_queue("form");
  auto producer = producer_of(q);
  QueueMessage first = sample({1, 2}), second = sample({3});
  ASSERT_TRUE(run(producer->send(first)).ok());
  ASSERT_TRUE(run(producer->send_batch({second})).ok());
  EXPECT_EQ(raw({"LRANGE", "zolk:test:queue:form", "0", "-1"}).text_list().value(),
            (std::vector<std::string>{to_json(first).value(), to_json(second).value()}));

  // One pushed by another program in the same form, behind them.
  std::string foreign = R"({"id":"6f1c2b9e-5d0a-4c3e-9b7a-2e4f8d1c0a5b","payload":[104,105],"headers":{"h":"v"},)"
                        R"("timestamp":{"secs_since_epoch":7,"nanos_since_epoch":9},"retry_count":2,"max_retries":5})";
  raw({"RPUSH", "zolk:test:queue:form", foreign});
  QueueStats stats = ok(run(q.get_stats()));
  EXPECT_EQ(stats.queue_name, "zolk:test:queue:form");
  EXPECT_EQ(stats.message_count, 3u);
  EXPECT_EQ(stats.consumer_count + stats.producer_count + stats.processed_count, 0u);

  auto consumer = consumer_of(q);
  EXPECT_EQ(ok(run(consumer->receive())), first);
  EXPECT_EQ(ok(run(consumer->receive())), second);
  QueueMessage read = ok(run(consumer->receive())).value();
  EXPECT_EQ(read.id, "6f1c2b9e-5d0a-4c3e-9b7a-2e4f8d1c0a5b");
  EXPECT_EQ(read.payload, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(read.headers.at("h"), "v");
  EXPECT_EQ(read.timestamp, (MessageTime{7, 9}));
  EXPECT_EQ(read.retry_count, 2u);
  EXPECT_EQ(read.max_retries, 5u);
  EXPECT_EQ(length_of(q), 0u);
}

TEST(RedisQueueTest, EmptyListWaitsAboutFiveSecondsAndPausedConsumerReturnsAtOnce) {
  RedisQueue q = fresh_queue("empty");
  auto consumer = consumer_of(q);
  auto start = Clock::now();
  EXPECT_FALSE(ok(run(consumer->receive())));  // the request outlives the server's wait
  EXPECT_GE(Clock::now() - start, 4500ms);

  auto producer = producer_of(q);
  ASSERT_TRUE(run(producer->send(sample({1}))).ok());
  ASSERT_TRUE(run(consumer->pause()).ok());
  start = Clock::now();
  EXPECT_FALSE(ok(run(consumer->receive())));
  EXPECT_LT(Clock::now() - start, 2s);  // not the BLPOP's 5 s
  EXPECT_EQ(length_of(q), 1u);
  ASSERT_TRUE(run(consumer->resume()).ok());
  EXPECT_TRUE(ok(run(consumer->receive())));
}

TEST(RedisQueueTest, NackPutsTheMessageBackAtTheTailOnceAndAckDropsIt) {
  test::LogCapture log;
  RedisQueue q = fresh_queue("nack");
  auto producer = producer_of(q);
  auto consumer = consumer_of(q);
  QueueMessage rejected = sample({1}), later = sample({2});
  ASSERT_TRUE(run(producer->send_batch({rejected, later})).ok());

  QueueMessage taken = ok(run(consumer->receive())).value();
  auto start = Clock::now();
  ASSERT_TRUE(run(consumer->nack(taken.id)).ok());
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(log.texts(platform::LogLevel::Info, "zolk::queue::backends::redis_backend"), (std::vector<std::string>{
                           "Message negatively acknowledged (will be ret...retried): " + taken.id,
                           "Message scheduled for retry: " + taken.id + " (after 1s delay)"}));

  EXPECT_EQ(ok(run(consumer->receive())), later);  // the retry went behind it
  QueueMessage retried = ok(run(consumer->receive())).value();
  QueueMessage expected = rejected;
  expected.retry_count = 1;
  EXPECT_EQ(retried, expected);

  // Settled: neither a second nack nor one after ack nor an unknown id pushes anything.
  ASSERT_TRUE(run(consumer->ack(retried.id)).ok());
  ASSERT_TRUE(run(consumer->nack(retried.id)).ok());
  ASSERT_TRUE(run(consumer->nack("never-handed-out")).ok());
  ASSERT_TRUE(run(consumer->ack("never-handed-out")).ok());
  EXPECT_EQ(length_of(q), 0u);
}

TEST(RedisQueueTest, UnreadableEntriesAreDroppedWithAnErrorAndTheNextOneIsReceived) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a message", "Serialization error: "},
      {R"({"id":"x"})", "Serialization error: "},
      {std::string("\xff\xfe", 2), "Redis error: "},
  };
  RedisQueue q = fresh_queue("poison");
  auto consumer = consumer_of(q);
  QueueMessage good = sample({9});
  for (const auto& [entry, prefix] : cases) {
    raw({"RPUSH", "zolk:test:queue:poison", entry, to_json(good).value()});
    Result<std::optional<QueueMessage>> r = run(consumer->receive());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
    EXPECT_EQ(length_of(q), 1u);  // the bad entry is gone, the good one waits
    EXPECT_EQ(ok(run(consumer->receive())), good);
  }
}

// A batch whose later receive fails gives back, to the head of the list, what it took before;
// the entry that failed is dropped, as a single receive drops it. Old code dropped them all.
TEST(RedisQueueTest, ABatchEndedByAnUnreadableEntryGivesBackWhatItTook) {
  RedisQueue q = fresh_queue("batch-failing");
  auto consumer = consumer_of(q);
  QueueMessage first = sample({1}), after = sample({2});
  raw({"RPUSH", "zolk:test:queue:batch-failing", to_json(first).value(), "not a message", to_json(after).value()});
  Result<std::vector<std::optional<QueueMessage>>> batch = run(consumer->receive_multi(3));
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().display().rfind("Serialization error: ", 0), 0u) << batch.error().display();
  for (Clock::time_point end = Clock::now() + 3s; length_of(q) < 2 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(raw({"LRANGE", "zolk:test:queue:batch-failing", "0", "-1"}).text_list().value(),
            (std::vector<std::string>{to_json(first).value(), to_json(after).value()}));
  ASSERT_TRUE(run(consumer->ack(first.id)).ok());
  EXPECT_EQ(length_of(q), 2u) << "the entry given back is no longer held";
}

using Received = Result<std::optional<QueueMessage>>;

// The list's entries once it holds any, or after `wait`.
std::vector<std::string> entries_once_listed(const std::string& key, Clock::duration wait) {
  Clock::time_point end = Clock::now() + wait;
  for (;; std::this_thread::sleep_for(5ms)) {
    std::vector<std::string> entries = raw({"LRANGE", key, "0", "-1"}).text_list().value();
    if (!entries.empty() || Clock::now() >= end) return entries;
  }
}

// A receive given up as its message arrives (the BLPOP's reply on its way, or read and not
// yet returned) either returns the message or puts it back at the head of the list, whether
// the call was interrupted or a time limit ran out: each round sends one message around the
// moment the receive gives up. Old code lost about a third of them.
TEST(RedisQueueTest, AReceiveGivenUpAsItsMessageArrivesLosesNothing) {
  constexpr int kRounds = 24;
  using GiveUp = std::function<Received(Task<Received>)>;
  const std::pair<const char*, GiveUp> ways[] = {
      // At the call's first check, 100 ms in.
      {"interrupted", [](Task<Received> receive) { return test::interrupted_after(100ms, std::move(receive)).result; }},
      {"time-limited", [](Task<Received> receive) {
         std::optional<Received> got = run(platform::runtime::with_timeout(std::move(receive), 100ms));
         return got ? std::move(*got) : Received(Error::other("the time ran out"));
       }},
  };
  const std::string key = "zolk:test:queue:given-up-receive";
  RedisQueue q = fresh_queue("given-up-receive");
  auto producer = producer_of(q);
  auto consumer = consumer_of(q);
  for (const auto& [name, give_up] : ways) {
    SCOPED_TRACE(name);
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
      QueueMessage m = sample({uint8_t(round)});
      Clock::time_point start = Clock::now();
      std::thread sender([&] {
        std::this_thread::sleep_until(start + 98ms + round * 4ms / kRounds);
        ASSERT_TRUE(run(producer->send(m)).ok());
      });
      Received got = give_up(consumer->receive());
      EXPECT_LT(Clock::now() - start, 1s);
      sender.join();
      // What the receive took and did not return, the background puts back a moment later.
      std::vector<std::string> left = entries_once_listed(key, got.ok() && *got ? 0s : 3s);
      raw({"DEL", key});
      int found = int(left.size());
      if (got.ok() && *got) {
        EXPECT_EQ(**got, m);
        ASSERT_TRUE(run(consumer->ack(m.id)).ok());
        ++found;
      } else if (found == 1) {
        EXPECT_EQ(left[0], to_json(m).value()) << "given back unchanged";
      }
      EXPECT_LE(found, 1) << "round " << round;
      lost += found == 0;
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds;
  }
}

// What a task returned, whatever its caller then made of it (a give-up drops it).
Task<Status> recorded(Task<Status> task, std::optional<Status>* seen) {
  seen->emplace(co_await std::move(task));
  co_return **seen;
}

// A nack given up during its 1 s wait fails and leaves its message held: a later nack of the
// id puts it back. Old code dropped the message, and the nack threw.
TEST(RedisQueueTest, ANackGivenUpDuringItsWaitFailsAndKeepsTheMessageHeld) {
  using GiveUp = std::function<void(Task<Status>)>;
  const std::pair<const char*, GiveUp> cases[] = {
      {"interrupted", [](Task<Status> nack) {
         test::Interrupted<void> call = test::interrupted_after(300ms, std::move(nack));
         EXPECT_EQ(call.result.error().text(), platform::runtime::kInterruptedCall);
         EXPECT_LT(call.took, 1s);
       }},
      {"time-limited", [](Task<Status> nack) {
         EXPECT_FALSE(run(platform::runtime::with_timeout(std::move(nack), 500ms)));
       }},
  };
  RedisQueue q = fresh_queue("nack-given-up");
  auto producer = producer_of(q);
  auto consumer = consumer_of(q);
  for (const auto& [name, give_up] : cases) {
    SCOPED_TRACE(name);
    QueueMessage m = sample({1});
    ASSERT_TRUE(run(producer->send(m)).ok());
    ASSERT_EQ(ok(run(consumer->receive())), m);
    std::optional<Status> seen;
    give_up(recorded(consumer->nack(m.id), &seen));
    ASSERT_TRUE(seen.has_value()) << "the nack threw";
    EXPECT_FALSE(seen->ok());
    EXPECT_EQ(length_of(q), 0u);

    ASSERT_TRUE(run(consumer->nack(m.id)).ok());
    EXPECT_EQ(length_of(q), 1u) << "the second nack found the message held";
    m.retry_count = 1;
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  }
}

Task<Status> ack_after(const QueueConsumer& consumer, std::string id, Clock::duration wait) {
  co_await platform::runtime::sleep_for(wait);
  co_return co_await consumer.ack(id);
}

// Two entries under one id: a nack takes the older at its call, so an ack during the nack's
// wait settles the newer, and the older comes back. Old code acked the older and put the
// newer back.
TEST(RedisQueueTest, AnAckDuringANacksWaitSettlesAnotherEntryOfTheId) {
  using namespace boost::asio::experimental::awaitable_operators;
  RedisQueue q = fresh_queue("nack-then-ack");
  auto producer = producer_of(q);
  auto consumer = consumer_of(q);
  QueueMessage older = sample({1}), newer = sample({2});
  newer.id = older.id;
  ASSERT_TRUE(run(producer->send_batch({older, newer})).ok());
  ASSERT_EQ(ok(run(consumer->receive())), older);
  ASSERT_EQ(ok(run(consumer->receive())), newer);

  auto [nacked, acked] = run(consumer->nack(older.id) && ack_after(*consumer, older.id, 100ms));
  ASSERT_TRUE(nacked.ok());
  ASSERT_TRUE(acked.ok());
  older.retry_count = 1;
  EXPECT_EQ(ok(run(consumer->receive())), older);
  EXPECT_EQ(length_of(q), 0u);
  ASSERT_TRUE(run(consumer->ack(older.id)).ok());
  ASSERT_TRUE(run(consumer->nack(older.id)).ok());
  EXPECT_EQ(length_of(q), 0u) << "an entry of the id was still held";
}

// The queue's producer and consumer are the only clients on database 6.
void kill_queue_connections() {
  std::istringstream clients(*raw({"CLIENT", "LIST"}).optional_text().value());
  int killed = 0;
  for (std::string line; std::getline(clients, line);) {
    if (line.find(" db=6 ") == std::string::npos) continue;
    std::string id = line.substr(3, line.find(' ') - 3);
    raw({"CLIENT", "KILL", "ID", id});
    ++killed;
  }
  ASSERT_GE(killed, 2);
}

TEST(RedisQueueTest, ConnectionsKilledByTheServerAreReplacedOnTheNextCall) {
  RedisQueue q = fresh_queue("killed", "redis://127.0.0.1:6379/6");
  auto producer = producer_of(q);
  auto consumer = consumer_of(q);
  QueueMessage m = sample({4});
  ASSERT_TRUE(run(producer->send(m)).ok());
  kill_queue_connections();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ok(run(consumer->receive())), m);
  ASSERT_TRUE(run(producer->send(m)).ok());
  EXPECT_EQ(ok(run(consumer->receive())), m);
}

// A consumer's connection is opened within one request limit (5 s), the CLIENT ID and INFO
// asked on it included, on a server that accepts and then never answers. Old code asked them
// under the consumer's own limit for a BLPOP: the creation took 10 s.
TEST(RedisQueueTest, AConsumersConnectionToASilentServerOpensWithinTheRequestLimit) {
  test::Listener silent(test::Listener::Mode::Silent);
  RedisQueue q("zolk:test:queue:silent", url_of("redis://127.0.0.1:" + std::to_string(silent.port())));
  Clock::time_point start = Clock::now();
  (void)run(q.create_consumer("c"));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);  // slack for ThreadSanitizer on a loaded machine
}

TEST(RedisQueueTest, FailuresAreRedisErrorsWithoutTheUrlsCredentials) {
  raw({"SET", "zolk:test:queue:plain", "text"});
  RedisQueue wrong_type("zolk:test:queue:plain", url_of(kServer));
  Result<QueueStats> stats = run(wrong_type.get_stats());
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().display().rfind("Redis error: WRONGTYPE", 0), 0u) << stats.error().display();

  RedisQueue nowhere("q", url_of("redis://user:s3cret@127.0.0.1:1/5"));
  std::vector<std::string> failures = {
      ok_or_text(run(nowhere.create_producer())), ok_or_text(run(nowhere.create_consumer("c"))),
      ok_or_text(run(nowhere.get_stats())), ok_or_text(run(nowhere.purge()))};
  for (const std::string& text : failures) {
    EXPECT_EQ(text.rfind("Redis error: connecting to 127.0.0.1:1 failed", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }

  // Purging a missing list succeeds; delete is purge and the queue stays usable.
  RedisQueue q = fresh_queue("purge");
  ASSERT_TRUE(run(q.purge()).ok());
  auto producer = producer_of(q);
  ASSERT_TRUE(run(producer->send(sample({1}))).ok());
  ASSERT_TRUE(run(q.destroy()).ok());
  EXPECT_EQ(length_of(q), 0u);
  ASSERT_TRUE(run(producer->send(sample({1}))).ok());
  EXPECT_EQ(length_of(q), 1u);
}

TEST(RedisQueueManagerTest, CreationsShareOnePooledConnectionThatOutlivesItsCall) {
  const std::string name = "zolk:test:queue:managed";
  raw({"DEL", name});
  QueueManager m(QueueConfig::with_redis_backend(kServer));
  std::shared_ptr<Queue> q = ok(run(m.create_queue(name)));
  ASSERT_TRUE(std::dynamic_pointer_cast<RedisQueue>(q));

  ConnectionHandle pooled = ok(run(m.pool()->get_connection()));
  auto redis_connection = std::dynamic_pointer_cast<RedisPooledConnection>(pooled);
  ASSERT_TRUE(redis_connection);
  redis::Command ping({"PING"});
  EXPECT_EQ(*ok(run(redis_connection->client().execute(std::move(ping)))).optional_text().value(), "PONG");
  run(m.pool()->return_connection(pooled));
  ok(run(m.create_queue(name + ":2")));
  EXPECT_EQ(ok(run(m.pool()->get_connection())), pooled);

  // A connection of another kind is taken, not given back.
  run(m.pool()->return_connection(std::make_shared<PlaceholderConnection>()));
  ok(run(m.create_queue(name + ":3")));
  EXPECT_TRUE(std::dynamic_pointer_cast<RedisPooledConnection>(ok(run(m.pool()->get_connection()))));

  auto producer = ok(run(q->create_producer()));
  ASSERT_TRUE(run(producer->send(sample({1}))).ok());
  ASSERT_TRUE(run(m.delete_queue(name)).ok());
  EXPECT_EQ(raw({"LLEN", name}).integer().value(), 0);
  EXPECT_EQ(run(m.get_queue(name)).value(), nullptr);
}

TEST(RedisQueueManagerTest, UnusableServersAndAddressesRegisterNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://user:s3cret@127.0.0.1:1/5", "Redis error: connecting to 127.0.0.1:1 failed"},
      {"redis://:s3cret@127.0.0.1:6379/5", "Redis error: AUTH refused by 127.0.0.1:6379"},
      {"not a URL", "Redis error: "},
      {"rediss://user:s3cret@127.0.0.1:6379", "Redis error: "},
  };
  for (const auto& [address, prefix] : cases) {
    QueueManager m(QueueConfig::with_redis_backend(address));
    Result<std::shared_ptr<Queue>> r = run(m.create_queue("zolk:test:queue:never"));
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error().kind(), ErrorKind::RedisError);
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
    EXPECT_EQ(r.error().display().find("s3cret"), std::string::npos) << r.error().display();
    EXPECT_TRUE(run(m.list_queues()).value().empty());
  }
}

}  // namespace
}  // namespace zolk::queue::backends

// Sends confirmed by the broker, against the RabbitMQ on 127.0.0.1:5672: what a send's success
// promises when the broker closes every connection mid-run, the failures of a send whose
// confirm does not come (refused, swallowed, cut off), sends in flight together each getting
// their own answer, and how long a broker gone silent takes to notice.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "amqp_support.h"
#include "platform/runtime/task_group.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

namespace asio = boost::asio;
using namespace amqp_test;
using platform::amqp::Connection;
using platform::runtime::TaskGroup;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

asio::awaitable<void> send_into(const QueueProducer* producer, QueueMessage message, Status* outcome) {
  *outcome = co_await producer->send(std::move(message));
}

// Sends every message at once on one producer; the outcomes in the messages' order.
asio::awaitable<std::vector<Status>> send_together(const QueueProducer* producer, std::vector<QueueMessage> messages) {
  std::vector<Status> outcomes(messages.size());
  TaskGroup group(co_await asio::this_coro::executor);
  for (size_t i = 0; i < messages.size(); ++i) group.spawn(send_into(producer, messages[i], &outcomes[i]));
  co_await group.wait_all();
  co_return outcomes;
}

std::vector<QueueMessage> messages(size_t count, const std::string& prefix) {
  std::vector<QueueMessage> out;
  for (size_t i = 0; i < count; ++i) out.push_back(message(prefix + std::to_string(i)));
  return out;
}

// Receives and acknowledges `count` messages through a fresh subscription; their ids.
std::multiset<std::string> drain(const RabbitMQQueue& queue, size_t count) {
  auto consumer = test::run(queue.create_consumer("drain")).value();
  std::multiset<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    QueueMessage m = receive(*consumer);
    ids.insert(m.id);
    EXPECT_TRUE(test::run(consumer->ack(m.id)).ok());
  }
  return ids;
}

// A broker policy on one queue name for the life of a test.
struct QueuePolicy {
  QueuePolicy(std::string queue, const std::string& definition) : name("zolk-test-" + queue) {
    run("rabbitmqctl -q set_policy --apply-to queues '" + name + "' '^" + queue + "$' '" + definition + "'");
  }
  ~QueuePolicy() { run("rabbitmqctl -q clear_policy '" + name + "'"); }
  std::string name;
};

// Concurrency: every send waits for its own confirm. The broker takes the first ten of sixty
// sends in flight together and refuses the rest (basic.nack, as its policy for a full queue
// says); exactly the sends that succeeded are in the queue. A queue deleted elsewhere still
// confirms: the broker drops the unroutable message and says so with an ack.
TEST(AmqpConfirmTest, SendsInFlightTogetherEachGetTheBrokersAnswerForThemselves) {
  QueueCleanup cleanup{unique_name()};
  QueuePolicy full_at_ten(cleanup.name, R"({"max-length":10,"overflow":"reject-publish"})");
  auto queue = open_queue(cleanup.name);
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();
  std::vector<QueueMessage> sent = messages(60, "m");
  std::vector<Status> outcomes = test::run(send_together(producer.get(), sent));

  std::multiset<std::string> taken;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (outcomes[i].ok())
      taken.insert(sent[i].id);
    else
      EXPECT_EQ(error_of(outcomes[i]), "RabbitMQ error: the broker refused the message (basic.nack)");
  }
  EXPECT_EQ(taken.size(), 10u);
  EXPECT_EQ(test::run(queue->get_stats()).value().message_count, 10u);
  EXPECT_EQ(drain(*queue, 10), taken);

  peer("delete " + cleanup.name);
  EXPECT_EQ(error_of(test::run(producer->send(message("nowhere")))), "success");
}

// The send's own failure when its confirm does not come, over a proxy that passes the
// publish to the broker but loses its answer: the message may have arrived, so the caller
// hears "not confirmed", never success.
TEST(AmqpConfirmTest, ASendWhoseConfirmDoesNotComeFails) {
  struct Case {
    const char* what;
    std::string query;
    bool cut_after_publish;
    std::string expected_prefix;
    milliseconds within;
  };
  const Case cases[] = {
      {"answer swallowed", "?connection_timeout=300", false,
       "RabbitMQ error: no confirm from the broker within 300 ms", milliseconds(1500)},
      {"connection cut before the answer", "?connection_timeout=5000", true, "RabbitMQ error: no confirm from the broker: ",
       milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueueCleanup cleanup{unique_name()};
    test::TcpProxy proxy(5672);
    auto queue = open_queue_patiently(cleanup.name, proxy.amqp_uri(c.query));
    ASSERT_TRUE(queue);
    auto producer = test::run(queue->create_producer()).value();
    ASSERT_EQ(error_of(test::run(producer->send(message("confirmed")))), "success");

    proxy.swallow_replies();
    std::thread cutter;
    if (c.cut_after_publish)
      cutter = std::thread([&proxy] {
        std::this_thread::sleep_for(milliseconds(200));
        proxy.cut();
      });
    auto start = Clock::now();
    std::string failure = error_of(test::run(producer->send(message("unconfirmed"))));
    auto took = Clock::now() - start;
    if (cutter.joinable()) cutter.join();
    EXPECT_EQ(failure.rfind(c.expected_prefix, 0), 0u) << failure;
    EXPECT_LT(took, c.within);
  }
}

// What the producers of the chaos test share; the loop's thread alone touches the sets.
struct ChaosRun {
  std::string name;
  std::atomic<bool> stop{false};
  std::atomic<size_t> confirmed_count{0};
  std::set<std::string> confirmed;
  size_t failed_sends = 0;
  std::mutex ports_mu;
  std::set<uint16_t> ports;  // the producers' open connections, by local port
};

// One producer that, like an operator's, sends windows of 16 messages at once on a connection
// of its own, keeps each message until a send of it succeeds, and reconnects after a failure.
asio::awaitable<void> chaos_producer(ChaosRun* r, int id) {
  std::vector<QueueMessage> unsent;
  int next = 0;
  while (!(r->stop.load() && unsent.empty())) {
    auto connection = co_await Connection::open(kBroker);
    if (!connection.ok()) {  // the broker is up: a refused connect is retried
      asio::steady_timer pause(co_await asio::this_coro::executor, milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    uint16_t port = local_port(*connection.value());
    {
      std::lock_guard lock(r->ports_mu);
      r->ports.insert(port);
    }
    auto queue = co_await RabbitMQQueue::open_with_connection(r->name, connection.value());
    bool broken = !queue.ok();
    std::unique_ptr<QueueProducer> producer;
    if (!broken) producer = std::move(co_await queue.value()->create_producer()).value();
    while (!broken && !(r->stop.load() && unsent.empty())) {
      while (unsent.size() < 16 && !r->stop.load())
        unsent.push_back(message("producer " + std::to_string(id) + " #" + std::to_string(next++)));
      std::vector<Status> outcomes = co_await send_together(producer.get(), unsent);
      std::vector<QueueMessage> failed;
      for (size_t i = 0; i < unsent.size(); ++i) {
        if (outcomes[i].ok()) {
          r->confirmed.insert(unsent[i].id);
          ++r->confirmed_count;
        } else {
          failed.push_back(unsent[i]);
          ++r->failed_sends;
          broken = true;
        }
      }
      unsent = std::move(failed);
    }
    std::lock_guard lock(r->ports_mu);
    r->ports.erase(port);
  }
}

asio::awaitable<void> chaos_producers(ChaosRun* r, int count) {
  TaskGroup group(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) group.spawn(chaos_producer(r, i));
  co_await group.wait_all();
}

// Three producers, each with several sends in flight, while the broker closes every one of
// their connections twice. A send that reported success is a message the broker has taken:
// every one of them arrives. A failed send may have arrived too, so duplicates are allowed.
TEST(AmqpConfirmTest, EverySuccessfulSendArrivesThoughTheBrokerClosesEveryConnectionTwice) {
  QueueCleanup cleanup{unique_name()};
  ChaosRun r;
  r.name = cleanup.name;
  std::thread chaos([&r] {
    auto wait_for = [&r](size_t count) {
      for (auto until = Clock::now() + std::chrono::seconds(30); r.confirmed_count.load() < count;) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(5));
      }
      return true;
    };
    // The producers' connections as listed may all be gone by the time the broker looks
    // (each producer reconnecting): then listed again, until the broker closes one.
    auto close_some = [&r] {
      size_t closed = 0;
      for (auto until = Clock::now() + std::chrono::seconds(10); closed == 0 && Clock::now() < until;) {
        std::set<uint16_t> ports;
        {
          std::lock_guard lock(r.ports_mu);
          ports = r.ports;
        }
        if (!ports.empty()) closed = close_from_broker(ports);
        if (closed == 0) std::this_thread::sleep_for(milliseconds(10));
      }
      return closed;
    };
    for (size_t round = 1; round <= 2; ++round) {
      if (!wait_for(round * 400)) break;
      EXPECT_GT(close_some(), 0u);
    }
    wait_for(r.confirmed_count.load() + 400);  // the producers are back at work
    r.stop = true;
  });
  test::run(chaos_producers(&r, 3));
  chaos.join();

  EXPECT_GE(r.failed_sends, 2u) << "the broker's closings hit sends in flight";
  ASSERT_GE(r.confirmed.size(), 1200u);
  auto queue = open_queue(cleanup.name);
  ASSERT_TRUE(queue);
  size_t held = test::run(queue->get_stats()).value().message_count;
  std::multiset<std::string> arrived = drain(*queue, held);
  size_t missing = 0;
  for (const std::string& id : r.confirmed) missing += arrived.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << r.confirmed.size() << " confirmed sends, with " << held << " messages held";
}

asio::awaitable<void> receive_into(const QueueConsumer* consumer, std::string* outcome, Clock::duration* took) {
  auto start = Clock::now();
  *outcome = error_of(co_await consumer->receive());
  *took = Clock::now() - start;
}

asio::awaitable<void> send_timed(const QueueProducer* producer, std::string* outcome, Clock::duration* took) {
  auto start = Clock::now();
  *outcome = error_of(co_await producer->send(message("into the silence")));
  *took = Clock::now() - start;
}

asio::awaitable<void> wait_on_silence(const QueueConsumer* consumer, const QueueProducer* producer,
                                      std::string* received, Clock::duration* receive_took, std::string* sent,
                                      Clock::duration* send_took) {
  TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(receive_into(consumer, received, receive_took));
  group.spawn(send_timed(producer, sent, send_took));
  co_await group.wait_all();
}

// A broker that stops answering without closing the connection: the client expects a frame at
// least every two heartbeats and checks at least every half heartbeat, so with a heartbeat of
// 1 s the waiting receive and the send waiting for its confirm both fail 1.5-2.5 s after the
// last frame, naming the heartbeats; the connection's time-out (10 s here) is not what ends
// them. Later calls fail at once.
TEST(AmqpConfirmTest, ABrokerGoneSilentIsNoticedWithinTwoAndAHalfHeartbeats) {
  QueueCleanup cleanup{unique_name()};
  test::TcpProxy proxy(5672);
  auto queue = open_queue(cleanup.name, proxy.amqp_uri("?heartbeat=1&connection_timeout=10000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();
  auto consumer = test::run(queue->create_consumer("listener")).value();

  proxy.go_silent();
  std::string received, sent;
  Clock::duration receive_took{}, send_took{};
  test::run(wait_on_silence(consumer.get(), producer.get(), &received, &receive_took, &sent, &send_took));
  const std::string missed = "the broker missed its heartbeats";
  EXPECT_EQ(received, "Consumer error: " + missed);
  EXPECT_EQ(sent, "RabbitMQ error: no confirm from the broker: " + missed);
  for (Clock::duration took : {receive_took, send_took}) {
    EXPECT_GT(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(5000));  // twice 2.5 s for a loaded machine, half the time-out
  }
  auto start = Clock::now();
  EXPECT_EQ(error_of(test::run(producer->send(message("later")))), "RabbitMQ error: " + missed);
  EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "not after the connection's time-out";
}

}  // namespace
}  // namespace zolk::queue::backends

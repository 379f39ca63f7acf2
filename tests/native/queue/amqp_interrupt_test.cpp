// AMQP calls told to give up (Ctrl-C in Python, a time limit) leave nothing half-done, against
// the RabbitMQ on 127.0.0.1:5672: a send ends at once and the queue works on, a receive takes
// nothing, a consumer is cancelled at the broker, an ack goes out once, an open cut short while
// the broker is silent returns at once and its connection's thread ends later on its own. (An
// interrupted receive on an empty queue is a case of the backends' table, queue_contract_test.cpp.)
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "amqp_support.h"
#include "interrupted_call.h"
#include "log_capture.h"
#include "net_peers.h"
#include "platform/runtime/timer.h"
#include "support.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;
using platform::amqp::Connection;
using platform::runtime::kInterruptedCall;
using std::chrono::milliseconds;

// A queue on a connection the test holds, so that it can hold the connection's I/O thread.
struct OnOwnConnection {
  explicit OnOwnConnection(const std::string& name)
      : connection(test::ok(test::run(Connection::open(kBroker)))),
        queue(test::ok(test::run(RabbitMQQueue::open_with_connection(name, connection)))) {}
  std::shared_ptr<Connection> connection;
  std::shared_ptr<RabbitMQQueue> queue;
};

// The consumers the broker lists on the queue once the count reads `expected`, or the last
// count after 5 s: the broker counts a cancel shortly after it.
uint32_t consumers_reaching(const Queue& queue, uint32_t expected) {
  uint32_t count = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(milliseconds(20))) {
    count = test::ok(test::run(queue.get_stats())).consumer_count;
    if (count == expected) break;
  }
  return count;
}

// A send waiting for the broker's confirm (swallowed here; it would fail after 5 s) ends at
// the interruption, and the connection carries the next send and receive.
TEST(AmqpInterruptTest, AnInterruptedSendWaitingForItsConfirmEndsAndTheQueueStillWorks) {
  test::TcpProxy proxy(5672);
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name, proxy.amqp_uri("?connection_timeout=5000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();

  proxy.swallow_replies();
  test::Interrupted<void> sent = test::interrupted_after(milliseconds(200), producer->send(message("unconfirmed")));
  EXPECT_EQ(error_of(sent.result), kInterruptedCall);
  EXPECT_LT(sent.took, milliseconds(1000));

  proxy.pass_replies();
  QueueMessage next = message("next");
  ASSERT_EQ(error_of(test::run(producer->send(next))), "success");
  auto consumer = test::run(queue->create_consumer("after")).value();
  QueueMessage first = receive(*consumer);  // the interrupted send may have reached the queue
  if (first.id != next.id) first = receive(*consumer);
  EXPECT_EQ(first, next);
}

// Receives under a time limit of nothing at all, while 300 messages stream in: many give up
// just as a delivery is handed to them, and each such delivery goes to a later receive.
TEST(AmqpInterruptTest, ReceivesGivingUpAsTheirDeliveriesArriveLoseNone) {
  constexpr size_t kMessages = 300;
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto senders_queue = open_queue(cleanup.name);
  ASSERT_TRUE(queue && senders_queue);
  auto consumer = test::ok(test::run(queue->create_consumer("racing")));
  std::vector<QueueMessage> messages;
  std::set<std::string> received;
  for (size_t i = 0; i < kMessages; ++i) messages.push_back(message(std::to_string(i)));

  std::thread sender([&] {
    auto producer = test::ok(test::run(senders_queue->create_producer()));
    for (const QueueMessage& m : messages) ASSERT_EQ(error_of(test::run(producer->send(m))), "success");
  });
  size_t given_up = 0;
  auto receive_all = [&]() -> boost::asio::awaitable<void> {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         received.size() < kMessages && std::chrono::steady_clock::now() < end;) {
      auto got = co_await platform::runtime::with_timeout(consumer->receive(), std::chrono::seconds(0));
      if (!got) {
        ++given_up;
      } else if (!got->ok()) {
        ADD_FAILURE() << got->error().display();
      } else if (got->value()) {
        received.insert(got->value()->id);
      }
    }
  };
  test::run(receive_all());
  sender.join();
  EXPECT_EQ(received.size(), kMessages) << "messages lost";
  EXPECT_GT(given_up, 0u);
}

// The consumer given up while the broker's consume-ok was on its way (the connection's thread
// held) is cancelled when it comes, and what the broker had pushed to it goes back: the broker
// lists only the consumer the program holds, and that one gets every message, those sent
// before and those sent after.
TEST(AmqpInterruptTest, ACreateConsumerGivenUpLeavesNoConsumerOnTheBroker) {
  QueueCleanup cleanup{unique_name()};
  OnOwnConnection own(cleanup.name);
  auto producer = test::ok(test::run(own.queue->create_producer()));
  std::set<std::string> sent, received;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      QueueMessage m = message(std::to_string(sent.size()));
      sent.insert(m.id);
      ASSERT_EQ(error_of(test::run(producer->send(m))), "success");
    }
  };
  send(5);
  {
    HeldIoThread held(*own.connection);
    auto given_up = test::interrupted_after(milliseconds(100), own.queue->create_consumer("given-up"));
    EXPECT_EQ(error_of(given_up.result), kInterruptedCall);
  }
  auto consumer = test::ok(test::run(own.queue->create_consumer("kept")));
  EXPECT_EQ(consumers_reaching(*own.queue, 1), 1u);
  send(5);
  for (int i = 0; i < 10; ++i) {
    auto got = test::run(consumer->receive(), std::chrono::seconds(3));
    ASSERT_TRUE(got.ok() && got.value()) << error_of(got);
    received.insert(got.value()->id);
  }
  EXPECT_EQ(received, sent);
}

// The ack given up while the connection's thread was busy is sent once the thread is free;
// the retried ack finds the id settled (a warning) instead of sending the tag again, which
// would have the broker close the channel.
TEST(AmqpInterruptTest, AnAckGivenUpWhileTheConnectionIsBusyIsSentOnceAndARetryFindsItSettled) {
  QueueCleanup cleanup{unique_name()};
  QueueMessage m = message("once");
  const test::NewThreads threads;  // the connection's, which ends once it has closed
  {
    OnOwnConnection own(cleanup.name);
    auto producer = test::ok(test::run(own.queue->create_producer()));
    auto consumer = test::ok(test::run(own.queue->create_consumer("settler")));
    ASSERT_EQ(error_of(test::run(producer->send(m))), "success");
    EXPECT_EQ(receive(*consumer), m);
    {
      HeldIoThread held(*own.connection);
      auto acked = test::interrupted_after(milliseconds(100), consumer->ack(m.id));
      EXPECT_EQ(error_of(acked.result), kInterruptedCall);
    }

    test::LogCapture log;
    EXPECT_EQ(error_of(test::run(consumer->ack(m.id))), "success");
    std::vector<std::string> warnings;
    for (const test::LoggedLine& line : log.take())
      if (line.level == platform::LogLevel::Warn) warnings.push_back(line.text);
    EXPECT_EQ(warnings, std::vector<std::string>{"Message ID not found for acknowledgment: " + m.id});
    EXPECT_EQ(error_of(test::run(own.queue->get_stats())), "success") << "the channel is still open";
  }  // the connection closes: an unacknowledged message would go back to the queue, first
  ASSERT_EQ(threads.settled_count(0), 0u) << "the connection did not close";

  auto queue = open_queue(cleanup.name);
  ASSERT_TRUE(queue);
  QueueMessage next = message("next");
  ASSERT_EQ(error_of(test::run(test::ok(test::run(queue->create_producer()))->send(next))), "success");
  auto consumer = test::ok(test::run(queue->create_consumer("after")));
  EXPECT_EQ(receive(*consumer), next) << "the given-up ack was not sent";
}

// How a test cuts a call short: as Ctrl-C does, or as a time limit does.
enum class Cut { Interrupt, TimeLimit };

// The outcome of `task` cut short 100 ms in, and how long the call took.
template <class T>
test::Interrupted<T> cut_short(Cut cut, boost::asio::awaitable<Result<T>> task) {
  if (cut == Cut::Interrupt) return test::interrupted_after(milliseconds(100), std::move(task));
  auto start = std::chrono::steady_clock::now();
  auto limited = [](boost::asio::awaitable<Result<T>> task) -> boost::asio::awaitable<Result<T>> {
    std::optional<Result<T>> done = co_await platform::runtime::with_timeout(std::move(task), milliseconds(100));
    co_return done ? std::move(*done) : Result<T>(Error::other("out of time"));
  };
  Result<T> result = test::run(limited(std::move(task)));
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// An open cut short while the broker does not answer (a port that never answers the login,
// or a real broker gone silent behind a proxy once logged in) returns at once: dropping its
// connection leaves the close to the connection's own thread, which ends by itself once the
// connection's time-out (3 s) has run out.
TEST(AmqpInterruptTest, AnOpenCutShortWhileTheBrokerIsSilentReturnsAtOnce) {
  test::Listener never_answers(test::Listener::Mode::Silent);
  const std::string query = "?connection_timeout=3000";
  const test::NewThreads threads;
  for (Cut cut : {Cut::Interrupt, Cut::TimeLimit}) {
    SCOPED_TRACE(cut == Cut::Interrupt ? "interrupted" : "out of time");
    std::string login_unanswered =
        "amqp://guest:guest@127.0.0.1:" + std::to_string(never_answers.port()) + "/%2F" + query;
    auto opened = cut_short(cut, RabbitMQQueue::open("never", login_unanswered));
    EXPECT_FALSE(opened.result.ok());
    EXPECT_LT(opened.took, milliseconds(1000)) << "the login unanswered";

    test::TcpProxy proxy(5672);
    auto connection = test::ok(test::run(Connection::open(proxy.amqp_uri(query))));
    proxy.go_silent();
    opened = cut_short(cut, RabbitMQQueue::open_with_connection("silent", std::move(connection)));
    EXPECT_FALSE(opened.result.ok());
    EXPECT_LT(opened.took, milliseconds(1000)) << "the broker silent after the login";
  }
  size_t left = 0;  // each connection's thread waits out its time-out, then ends
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       (left = threads.settled_count(0)) != 0 && std::chrono::steady_clock::now() < end;) {
  }
  EXPECT_EQ(left, 0u) << "connection threads still running";
}

}  // namespace
}  // namespace zolk::queue::backends

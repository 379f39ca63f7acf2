// The AMQP queue against the RabbitMQ on 127.0.0.1:5672, with pika (amqp_peer.py) as the
// other side: what zolk publishes pika reads and the reverse, settling and redelivery, the
// broker's refusals and closings, time-outs, and the manager's RabbitMQ path.
#include "queue/backends/amqp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "amqp_support.h"
#include "log_capture.h"
#include "platform/log_facade.h"
#include "queue/manager.h"
#include "run_task.h"
#include "support.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;

// The queue's own lines a capture took since the last call, as "WARN text" or "DEBUG text".
std::vector<std::string> backend_lines(test::LogCapture& log) {
  std::vector<std::string> out;
  for (const test::LoggedLine& line : log.take()) {
    if (line.target != "zolk::queue::backends::rabbitmq_backend") continue;
    out.push_back((line.level == platform::LogLevel::Warn ? "WARN " : "DEBUG ") + line.text);
  }
  return out;
}

TEST(AmqpQueueTest, ZolkPublishesTheJsonFormPersistentAndPikaReadsIt) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto producer = test::run(queue->create_producer()).value();
  QueueMessage first = message("one"), second = message("two");
  std::vector<QueueMessage> batch{first, second};
  ASSERT_TRUE(test::run(producer->send_batch(batch)).ok());
  ASSERT_TRUE(test::run(producer->send_batch({})).ok());

  std::istringstream lines(peer("consume " + cleanup.name + " 2"));
  for (const QueueMessage& sent : {first, second}) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    auto seen = nlohmann::json::parse(line);
    EXPECT_EQ(seen["body"], to_json(sent).value());
    EXPECT_EQ(seen["delivery_mode"], 2);
  }
}

TEST(AmqpQueueTest, PikaPublishesAndZolkReceivesEveryFieldInOrder) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto consumer = test::run(queue->create_consumer("zolk-consumer")).value();
  QueueMessage first = message("one"), second = message("two");
  first.retry_count = 2;
  peer("publish " + cleanup.name, to_json(first).value() + "\nnot a message\n" + to_json(second).value() + "\n");

  EXPECT_EQ(receive(*consumer), first);
  Result<std::optional<QueueMessage>> bad = test::run(consumer->receive());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serde);
  EXPECT_EQ(receive(*consumer), second);
}

TEST(AmqpQueueTest, NackRequeuesAndAckSettlesOnlyWhatThisConsumerHolds) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto producer = test::run(queue->create_producer()).value();
  auto consumer = test::run(queue->create_consumer("settler")).value();
  test::LogCapture log;

  QueueMessage sent = message("again");
  ASSERT_TRUE(test::run(producer->send(sent)).ok());
  EXPECT_EQ(receive(*consumer), sent);
  ASSERT_TRUE(test::run(consumer->nack(sent.id)).ok());
  EXPECT_EQ(receive(*consumer), sent);  // redelivered: same id, retry_count unchanged
  ASSERT_TRUE(test::run(consumer->ack(sent.id)).ok());
  ASSERT_TRUE(test::run(consumer->ack(sent.id)).ok());  // settled already: warns
  ASSERT_TRUE(test::run(consumer->nack("never-received")).ok());
  std::vector<std::string> expected_log = {
      "DEBUG Negatively acknowledging message: " + sent.id,
      "DEBUG Message " + sent.id + " negatively acknowledged (will be requeued)",
      "DEBUG Acknowledging message: " + sent.id,
      "DEBUG Message " + sent.id + " acknowledged successfully",
      "DEBUG Acknowledging message: " + sent.id,
      "WARN Message ID not found for acknowledgment: " + sent.id,
      "DEBUG Negatively acknowledging message: never-received",
      "WARN Message ID not found for negative acknowledgment: never-received",
  };
  EXPECT_EQ(backend_lines(log), expected_log);
  EXPECT_EQ(test::run(queue->get_stats()).value().message_count, 0u);
}

TEST(AmqpQueueTest, TheSameMessageReceivedTwiceIsSettledTwice) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto consumer = test::run(queue->create_consumer("twice")).value();
  QueueMessage m = message("dup");
  peer("publish " + cleanup.name, to_json(m).value() + "\n" + to_json(m).value() + "\n");
  receive(*consumer);
  receive(*consumer);
  test::LogCapture log;
  ASSERT_TRUE(test::run(consumer->ack(m.id)).ok());
  ASSERT_TRUE(test::run(consumer->ack(m.id)).ok());
  for (const std::string& line : backend_lines(log)) EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
}

// A message delivered twice under one id (a retried send), both acknowledged at once: each
// ack settles one delivery. Had both sent the oldest tag, the broker would have closed the
// channel (unknown delivery tag) and the other message would have come back.
TEST(AmqpQueueTest, TwoAcksOfOneIdAtOnceSettleBothDeliveries) {
  QueueCleanup cleanup{unique_name()};
  QueueMessage m = message("twice"), next = message("next");
  const test::NewThreads threads;  // the connection's, which ends once it has closed
  {
    auto queue = open_queue(cleanup.name);
    auto producer = test::run(queue->create_producer()).value();
    auto consumer = test::run(queue->create_consumer("both")).value();
    ASSERT_TRUE(test::run(producer->send_batch({m, m})).ok());
    EXPECT_EQ(receive(*consumer), m);
    EXPECT_EQ(receive(*consumer), m);
    auto ack_both = [&]() -> boost::asio::awaitable<std::tuple<Status, Status>> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_return co_await (consumer->ack(m.id) && consumer->ack(m.id));
    };
    auto [first, second] = test::run(ack_both());
    EXPECT_EQ(error_of(first), "success");
    EXPECT_EQ(error_of(second), "success");
    EXPECT_EQ(error_of(test::run(queue->get_stats())), "success") << "the channel is still open";
  }  // the connection closes: an unacknowledged message would go back to the queue, first
  ASSERT_EQ(threads.settled_count(0), 0u) << "the connection did not close";

  auto queue = open_queue(cleanup.name);
  ASSERT_TRUE(test::run(test::run(queue->create_producer()).value()->send(next)).ok());
  auto consumer = test::run(queue->create_consumer("after")).value();
  EXPECT_EQ(receive(*consumer), next);
}

TEST(AmqpQueueTest, ADroppedConsumerGivesBackWhatItHadNotReceived) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto dropped = test::run(queue->create_consumer("dropped")).value();
  QueueMessage m1 = message("1"), m2 = message("2");
  peer("publish " + cleanup.name, to_json(m1).value() + "\n" + to_json(m2).value() + "\n");
  EXPECT_EQ(receive(*dropped).id, m1.id);  // m2 follows it to the same subscription
  dropped.reset();
  auto next = test::run(queue->create_consumer("next")).value();
  EXPECT_EQ(receive(*next).id, m2.id);
}

TEST(AmqpQueueTest, RefusedAndUnreachableBrokersFailWithoutShowingThePassword) {
  std::string transient = unique_name();
  peer("declare-transient " + transient);
  QueueCleanup cleanup{transient + "-none"};
  const std::pair<std::string, std::string> cases[] = {
      {"not a uri", "RabbitMQ error: invalid AMQP URI: expected amqp://"},
      {"amqps://guest:s3cret@127.0.0.1/", "RabbitMQ error: invalid AMQP URI: amqps needs a host name"},
      {"amqp://guest:s3cret@127.0.0.1:1/", "RabbitMQ error: could not connect to 127.0.0.1:1: "},
      {"amqp://guest:s3cret@127.0.0.1:5672/?connection_timeout=x", "RabbitMQ error: invalid AMQP URI: connection_timeout"},
      {"amqp://guest:s3cret@127.0.0.1:5672/%2F", "RabbitMQ error: login failed: "},
  };
  for (const auto& [uri, prefix] : cases) {
    Result<std::shared_ptr<RabbitMQQueue>> r = test::run(RabbitMQQueue::open(cleanup.name, uri));
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
    EXPECT_EQ(r.error().display().find("s3cret"), std::string::npos);
  }

  // A queue of the same name with other properties: the broker refuses the declaration.
  Result<std::shared_ptr<RabbitMQQueue>> mismatch = test::run(RabbitMQQueue::open(transient, kBroker));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display().rfind("RabbitMQ error: channel closed by the broker: 406 PRECONDITION_FAILED", 0), 0u)
      << mismatch.error().display();
  peer("delete " + transient);
}

TEST(AmqpQueueTest, OverlongNamesAndReusedTagsAreRefused) {
  std::string name(256, 'q');
  Result<std::shared_ptr<RabbitMQQueue>> r = test::run(RabbitMQQueue::open(name, kBroker));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "RabbitMQ error: the queue name is 256 bytes long; AMQP allows at most 255");

  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto consumer = test::run(queue->create_consumer(std::string(300, 't')));
  ASSERT_FALSE(consumer.ok());
  EXPECT_EQ(consumer.error().display(), "RabbitMQ error: the consumer tag is 300 bytes long; AMQP allows at most 255");
  EXPECT_TRUE(test::run(queue->get_stats()).ok());  // the channel is still usable

  // A tag in use is refused before the broker sees it: it would close the whole connection.
  auto first = test::run(queue->create_consumer("twin"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(error_of(test::run(queue->create_consumer("twin"))),
            "RabbitMQ error: the consumer tag is already in use on this channel");
  EXPECT_TRUE(test::run(queue->get_stats()).ok());
}

TEST(AmqpQueueTest, AfterDeleteTheChannelIsClosedAndEveryOperationFails) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  auto producer = test::run(queue->create_producer()).value();
  ASSERT_TRUE(test::run(queue->destroy()).ok());
  Result<QueueStats> stats = test::run(queue->get_stats());
  ASSERT_FALSE(stats.ok());
  std::string closed = "channel closed by the broker: 404 NOT_FOUND";
  EXPECT_EQ(stats.error().display().rfind("RabbitMQ error: " + closed, 0), 0u) << stats.error().display();
  EXPECT_EQ(error_of(test::run(producer->send(message("x")))), stats.error().display());
  EXPECT_EQ(error_of(test::run(queue->purge())), stats.error().display());
  EXPECT_EQ(error_of(test::run(queue->create_consumer("late"))), stats.error().display());
}

// Held (received, not settled), buffered (delivered to the consumer, not yet received) and
// queued messages all survive the broker closing the connection; the calls made meanwhile
// fail at once with the broker's reason, and a new connection takes every message back.
// Restarting the broker is left out: it is shared with the tests running alongside.
TEST(AmqpQueueTest, ABrokerClosedConnectionFailsClearlyAndLosesNoUnacknowledgedMessage) {
  QueueCleanup cleanup{unique_name()};
  std::string uri = std::string(kBroker) + "?connection_timeout=2000";
  auto connection = test::run(platform::amqp::Connection::open(uri)).value();
  uint16_t port = local_port(*connection);
  auto queue = test::run(RabbitMQQueue::open_with_connection(cleanup.name, connection)).value();
  auto producer = test::run(queue->create_producer()).value();
  auto consumer = test::run(queue->create_consumer("doomed")).value();
  QueueMessage held = message("held"), buffered = message("buffered");
  ASSERT_TRUE(test::run(producer->send(held)).ok());
  EXPECT_EQ(receive(*consumer), held);
  ASSERT_TRUE(test::run(producer->send(buffered)).ok());

  ASSERT_EQ(close_from_broker({port}), 1u);
  auto start = std::chrono::steady_clock::now();
  std::string reason = "connection closed by the broker: 320 CONNECTION_FORCED - closed by the test";
  Result<std::optional<QueueMessage>> ended = test::run(consumer->receive());
  if (ended.ok() && ended.value() && *ended.value() == buffered) ended = test::run(consumer->receive());
  EXPECT_EQ(error_of(ended), "Consumer error: " + reason);
  EXPECT_EQ(error_of(test::run(producer->send(message("late")))), "RabbitMQ error: " + reason);
  EXPECT_EQ(error_of(test::run(consumer->ack(held.id))), "Failed to ack message: " + reason);
  EXPECT_EQ(error_of(test::run(consumer->nack(held.id))), "Failed to nack message: " + reason);
  EXPECT_EQ(error_of(test::run(queue->get_stats())), "RabbitMQ error: " + reason);
  EXPECT_EQ(error_of(test::run(queue->create_consumer("late"))), "RabbitMQ error: " + reason);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "within the time-out";

  auto again = open_queue(cleanup.name);
  auto fresh = test::run(again->create_consumer("fresh")).value();
  std::set<std::string> back;
  for (int i = 0; i < 2; ++i) {
    QueueMessage m = receive(*fresh);
    back.insert(m.id);
    EXPECT_TRUE(test::run(fresh->ack(m.id)).ok());
  }
  EXPECT_EQ(back, (std::set<std::string>{held.id, buffered.id}));
  QueueMessage after = message("after");
  auto new_producer = test::run(again->create_producer()).value();
  ASSERT_TRUE(test::run(new_producer->send(after)).ok());
  EXPECT_EQ(receive(*fresh), after);
  EXPECT_TRUE(test::run(fresh->ack(after.id)).ok());
}

TEST(AmqpQueueTest, ABrokerThatNeverAnswersTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::string uri = "amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/?connection_timeout=300";

  auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<RabbitMQQueue>> r = test::run(RabbitMQQueue::open("never", uri));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "RabbitMQ error: login failed: timed out waiting for the broker");
  EXPECT_LT(took, std::chrono::seconds(3));
  ::close(listener);
}

QueueConfig rabbitmq_settings(std::string uri) {
  QueueConfig settings;
  settings.backend_type = QueueBackendType::RabbitMQ;
  settings.connection_string = std::move(uri);
  return settings;
}

TEST(AmqpQueueManagerTest, CreatesQueuesThroughThePoolAndKeepsOneConnection) {
  QueueCleanup a{unique_name()}, b{unique_name()};
  QueueManager manager(rabbitmq_settings(kBroker));
  auto first = test::run(manager.create_queue(a.name));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_TRUE(dynamic_cast<RabbitMQQueue*>(first.value().get()));
  ASSERT_TRUE(test::run(manager.create_queue(b.name)).ok());
  EXPECT_EQ(test::run(manager.create_queue(a.name)).value(), first.value());

  auto pooled = test::run(manager.pool()->get_connection()).value();
  EXPECT_TRUE(std::dynamic_pointer_cast<AmqpPooledConnection>(pooled));
  test::run(manager.pool()->return_connection(pooled));

  ASSERT_TRUE(test::run(manager.delete_queue(a.name)).ok());
  EXPECT_EQ(test::run(manager.list_queues()).value(), std::vector<std::string>{b.name});
}

TEST(AmqpQueueManagerTest, AnUnreachableBrokerRegistersNothing) {
  QueueManager manager(rabbitmq_settings("amqp://guest:guest@127.0.0.1:1/"));
  auto r = test::run(manager.create_queue("orders"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("RabbitMQ error: could not connect to 127.0.0.1:1: ", 0), 0u);
  EXPECT_TRUE(test::run(manager.list_queues()).value().empty());
}

TEST(AmqpQueueManagerTest, APooledConnectionOfAnotherKindIsDroppedNotReturned) {
  QueueCleanup cleanup{unique_name()};
  QueueManager manager(rabbitmq_settings(kBroker));
  test::run(manager.pool()->return_connection(std::make_shared<PlaceholderConnection>()));
  ASSERT_TRUE(test::run(manager.create_queue(cleanup.name)).ok());
  // The placeholder was taken and dropped: the pool opens a real connection now.
  auto next = test::run(manager.pool()->get_connection()).value();
  EXPECT_TRUE(std::dynamic_pointer_cast<AmqpPooledConnection>(next));
}

}  // namespace
}  // namespace zolk::queue::backends

// The AMQP queue against a peer that sends what no sound broker does (fake_amqp_broker.h):
// a body announced past the size a message may have (also with the connection reset before
// it could be refused), more body than was announced, bodies that are not a message and frames
// out of turn in the middle of a delivery; and where its frames are placed just so, deliveries
// left behind by a dropped consumer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "amqp_support.h"
#include "fake_amqp_broker.h"
#include "net_peers.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;
using Clock = std::chrono::steady_clock;
using test::FakeAmqpBroker;

constexpr uint64_t kMiB = uint64_t(1) << 20;

std::string refused_text(uint64_t announced) {
  return "Consumer error: a message body of " + std::to_string(announced) +
         " bytes was refused: at most 536870912 bytes are accepted";
}

// A receive's failure text, or why it did not end within 5 s.
std::string receive_outcome(const QueueConsumer& consumer) {
  try {
    return error_of(test::run(consumer.receive(), std::chrono::seconds(5)));
  } catch (const std::runtime_error& overran) {
    return overran.what();
  }
}

// A queue on a fake broker with one consumer subscribed, over a connection the test holds (so
// that it can hold the connection's I/O thread); the broker lives as long as they do.
struct Subscribed {
  FakeAmqpBroker broker;
  std::shared_ptr<platform::amqp::Connection> connection =
      test::ok(test::run(platform::amqp::Connection::open(broker.uri())));
  std::shared_ptr<RabbitMQQueue> queue = test::ok(test::run(RabbitMQQueue::open_with_connection("q", connection)));
  std::unique_ptr<QueueConsumer> consumer = test::ok(test::run(queue->create_consumer("c")));
};

// A message's frames, body whole.
void deliver(FakeAmqpBroker& broker, uint64_t delivery_tag, const QueueMessage& m) {
  std::string body = to_json(m).value();
  broker.deliver(delivery_tag, body.size());
  broker.send_body_pieces({body});
}

// The delivery fails as soon as its header arrives, and what still comes of its body is read
// and thrown away: memory stays flat while hundreds of MiB pass. The broker is told to drop
// the message (basic.reject without requeue), and the subscription carries on.
TEST(AmqpHostilePeerTest, ABodyAnnouncedPastTheBoundIsRefusedAtOnceWithoutBeingHeld) {
  struct Case {
    const char* what;
    uint64_t announced, sent;  // body bytes
  };
  const Case cases[] = {
      {"2^62 bytes announced, a stream of them", uint64_t(1) << 62, 256 * kMiB},
      {"one byte past the bound, sent whole", 512 * kMiB + 1, 512 * kMiB + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subscribed s;
    ASSERT_TRUE(s.consumer);
    FakeAmqpBroker& broker = s.broker;
    QueueConsumer& consumer = *s.consumer;
    const uint64_t resident_before = test::resident_bytes();

    broker.deliver(1, c.announced);
    auto start = Clock::now();
    bool streamed = false;
    std::thread streamer([&] { streamed = broker.send_body(c.sent); });
    std::string refused = receive_outcome(consumer);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(refused, refused_text(c.announced));
    streamer.join();
    EXPECT_TRUE(streamed);
    EXPECT_LT(test::resident_bytes(), resident_before + 100 * kMiB);
    ASSERT_TRUE(broker.wait_for_settlements(1, std::chrono::seconds(5)));
    EXPECT_EQ(broker.settlements(), std::vector<std::string>{"reject 1 requeue=0"});

    if (c.sent < c.announced) continue;  // the body never ends: nothing can follow it
    QueueMessage next = message("next");
    deliver(broker, 2, next);
    EXPECT_EQ(receive(consumer), next);
  }
}

// The reject of a body past the bound cannot be written: the peer reset the connection right
// after the header. The receive still hears the refusal, then the connection's loss, and so
// does every later call.
TEST(AmqpHostilePeerTest, ABodyPastTheBoundOnAConnectionResetBeforeItsRejectEndsTheConnection) {
  Subscribed s;
  {
    HeldIoThread held(*s.connection);  // it reads the header only once the reset has come
    s.broker.deliver(1, 512 * kMiB + 1);
    s.broker.reset();
  }
  EXPECT_EQ(receive_outcome(*s.consumer), refused_text(512 * kMiB + 1));
  std::string lost = receive_outcome(*s.consumer);
  EXPECT_EQ(lost.rfind("Consumer error: ", 0), 0u) << lost;
  EXPECT_NE(lost, refused_text(512 * kMiB + 1));
  std::string link_error = lost.substr(std::string("Consumer error: ").size());
  EXPECT_EQ(error_of(test::run(s.queue->get_stats())), "RabbitMQ error: " + link_error);
}

// A body that does not read as a queue message fails its receive, saying why and that the
// message was rejected: the broker is told to drop it (basic.reject without requeue, so that a
// queue with a dead-letter exchange keeps it there) rather than have it come back and fail
// every receive for ever. The subscription carries on.
TEST(AmqpHostilePeerTest, ABodyThatIsNotAMessageIsRejectedWithoutRequeue) {
  Subscribed s;
  ASSERT_TRUE(s.consumer);
  const std::string bodies[] = {"", "not a message"};
  uint64_t tag = 0;
  std::vector<std::string> rejected;
  for (const std::string& body : bodies) {
    SCOPED_TRACE("body \"" + body + "\"");
    s.broker.deliver(++tag, body.size());
    if (!body.empty()) s.broker.send_body_pieces({body});
    Result<std::optional<QueueMessage>> failed = test::run(s.consumer->receive(), std::chrono::seconds(5));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Serde);
    std::string text = failed.error().display();
    EXPECT_EQ(text.rfind("Serialization error: ", 0), 0u) << text;
    const std::string said = "; the message was rejected";
    EXPECT_TRUE(text.size() > said.size() && text.compare(text.size() - said.size(), said.size(), said) == 0) << text;
    rejected.push_back("reject " + std::to_string(tag) + " requeue=0");
  }
  ASSERT_TRUE(s.broker.wait_for_settlements(rejected.size(), std::chrono::seconds(5)));
  EXPECT_EQ(s.broker.settlements(), rejected);

  QueueMessage next = message("next");
  deliver(s.broker, ++tag, next);
  EXPECT_EQ(receive(*s.consumer), next);
}

// A consumer dropped with deliveries nobody received sends each back to the queue (basic.nack
// with requeue), also one whose body was still arriving, and one left after the broker had
// cancelled the subscription. Everything is written while the connection's thread is held, so
// that it reads it all at once: the first receive then finds the rest dispatched.
TEST(AmqpHostilePeerTest, AConsumerDroppedGivesBackEveryDeliveryNobodyReceived) {
  {
    SCOPED_TRACE("a body still arriving");
    Subscribed s;
    QueueMessage first = message("first");
    {
      HeldIoThread held(*s.connection);
      deliver(s.broker, 1, first);
      s.broker.deliver(2, 10);
      s.broker.send_body_pieces({"01234"});
    }
    EXPECT_EQ(receive(*s.consumer), first);
    s.consumer.reset();
    ASSERT_TRUE(s.broker.wait_for_settlements(1, std::chrono::seconds(5)));
    s.broker.send_body_pieces({"56789"});
    s.broker.wait_for_settlements(2, std::chrono::seconds(5));
    EXPECT_EQ(s.broker.settlements(), (std::vector<std::string>{"cancel", "nack 2 requeue=1"}));
  }
  {
    SCOPED_TRACE("left after the broker cancelled the subscription");
    Subscribed s;
    QueueMessage first = message("first"), second = message("second");
    {
      HeldIoThread held(*s.connection);
      deliver(s.broker, 1, first);
      deliver(s.broker, 2, second);
      s.broker.cancel_subscription();
    }
    EXPECT_EQ(receive(*s.consumer), first);
    s.consumer.reset();
    s.broker.wait_for_settlements(1, std::chrono::seconds(5));
    EXPECT_EQ(s.broker.settlements(), std::vector<std::string>{"nack 2 requeue=1"});
  }
}

// More body than the header announced breaks the framing, in one frame or over two: the
// connection is closed with the reason, which every later call gives.
TEST(AmqpHostilePeerTest, ABodyPastItsAnnouncedSizeClosesTheConnection) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"in one frame", {"0123456789"}},
      {"over two frames", {"012", "3456789"}},
  };
  const std::string reason = "the broker sent more of a message body than the 5 bytes it announced";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subscribed s;
    ASSERT_TRUE(s.consumer);
    s.broker.deliver(1, 5);
    s.broker.send_body_pieces(c.frames);
    EXPECT_EQ(receive_outcome(*s.consumer), "Consumer error: " + reason);
    EXPECT_EQ(error_of(test::run(s.queue->get_stats())), "RabbitMQ error: " + reason);
  }
}

// Between a delivery's method and the end of its body, its channel may carry only its content
// header and then its body. Any other frame there is a protocol error: the client closes the
// connection with 505 UNEXPECTED_FRAME, so that the broker requeues every unacknowledged
// delivery, settles nothing itself, and the waiting receive fails with the reason. (Before, a
// second delivery took the place of the half-built one, which stayed unacknowledged.)
TEST(AmqpHostilePeerTest, AFrameOutOfTurnInTheMiddleOfADeliveryClosesTheConnection) {
  struct Case {
    const char* what;
    std::function<void(FakeAmqpBroker&)> frames;
    std::string reason;
  };
  const QueueMessage second = message("second");
  const Case cases[] = {
      {"a delivery in the middle of a body",
       [&](FakeAmqpBroker& b) {
         b.deliver(1, 10);
         b.send_body_pieces({"01234"});
         deliver(b, 2, second);
       },
       "the broker sent a method frame on channel 1 where the body of a message was due"},
      {"a second content header in the middle of a body",
       [](FakeAmqpBroker& b) {
         b.deliver(1, 10);
         b.send_body_pieces({"01234"});
         b.content_header(5);
       },
       "the broker sent a content header frame on channel 1 where the body of a message was due"},
      {"a delivery before the content header",
       [&](FakeAmqpBroker& b) {
         b.deliver_method(1);
         deliver(b, 2, second);
       },
       "the broker sent a method frame on channel 1 where the content header of a message was due"},
      {"a body before the content header",
       [](FakeAmqpBroker& b) {
         b.deliver_method(1);
         b.send_body_pieces({"01234"});
       },
       "the broker sent a body frame on channel 1 where the content header of a message was due"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subscribed s;
    ASSERT_TRUE(s.consumer);
    c.frames(s.broker);
    EXPECT_EQ(receive_outcome(*s.consumer), "Consumer error: " + c.reason);
    ASSERT_TRUE(s.broker.wait_for_connection_close(std::chrono::seconds(5)));
    EXPECT_EQ(s.broker.connection_closes(), std::vector<uint16_t>{505});
    EXPECT_EQ(s.broker.settlements(), std::vector<std::string>{});
    EXPECT_EQ(error_of(test::run(s.queue->get_stats())), "RabbitMQ error: " + c.reason);
  }
}

}  // namespace
}  // namespace zolk::queue::backends

// The delivery stream between a connection's I/O thread and its receivers, on a loop the test
// drives by hand: a receiver that gave up takes nothing, whenever its delivery came, and the
// stream's end answers a receiver that waits.
#include "platform/amqp/delivery_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "run_task.h"

namespace zolk::platform::amqp {
namespace {

using Next = Result<std::optional<Delivery>>;

// One receive, started and left waiting on a loop of its own, with a cancellation of its own.
// A receive that never ends is left behind with its loop, as test::run leaves one.
struct WaitingReceive {
  explicit WaitingReceive(DeliveryStream& stream) {
    auto receive = [](DeliveryStream& stream, std::optional<Next>& got) -> boost::asio::awaitable<void> {
      got.emplace(co_await stream.next());
    };
    boost::asio::co_spawn(*loop, receive(stream, got),
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    loop->poll();
  }
  ~WaitingReceive() {
    if (!got) (void)loop.release();
  }
  // What the receive ended with, or nothing when it still waits after `limit`.
  std::optional<Next> outcome(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    loop->run_for(limit);
    return got;
  }

  std::unique_ptr<boost::asio::io_context> loop = std::make_unique<boost::asio::io_context>(1);
  boost::asio::cancellation_signal cancel;
  std::optional<Next> got;
};

std::string body_of(Next next) {
  if (!next.ok()) return "error: " + next.error().text();
  return next.value() ? next.value()->body : "end";
}

// The cancellation comes from a handler of the receive's loop (a time limit expiring, a
// blocking call giving up) while the I/O thread hands deliveries over.
TEST(DeliveryStreamTest, AReceiveThatGaveUpTakesNothingAndWhatWasOnItsWayComesFirstToTheNext) {
  enum class Moment { BeforeTheDelivery, AfterItWasHandedOver };
  for (Moment moment : {Moment::BeforeTheDelivery, Moment::AfterItWasHandedOver}) {
    SCOPED_TRACE(moment == Moment::BeforeTheDelivery ? "cancelled before the delivery came"
                                                     : "cancelled after it was handed over, before it resumed");
    DeliveryStream stream("t");
    WaitingReceive given_up(stream);
    bool pushed = false;
    boost::asio::post(*given_up.loop, [&] {
      if (moment == Moment::BeforeTheDelivery) given_up.cancel.emit(boost::asio::cancellation_type::terminal);
      pushed = stream.push({1, "one"});
      if (moment == Moment::AfterItWasHandedOver) given_up.cancel.emit(boost::asio::cancellation_type::terminal);
      pushed = pushed && stream.push({2, "two"});
    });

    std::optional<Next> outcome = given_up.outcome();
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(body_of(std::move(*outcome)), std::string("error: ") + kWaitCancelled);
    EXPECT_EQ(body_of(test::run(stream.next(), std::chrono::seconds(2))), "one");
    EXPECT_EQ(body_of(test::run(stream.next(), std::chrono::seconds(2))), "two");
  }
}

// Ended because its consumer went: the waiting receive hears the end, and a delivery still
// arriving is refused, for the connection to hand it back to the broker.
TEST(DeliveryStreamTest, EndAndDrainAnswersAWaitingReceiveWithTheEnd) {
  DeliveryStream stream("t");
  WaitingReceive waiting(stream);
  EXPECT_TRUE(stream.end_and_drain().empty());
  std::optional<Next> outcome = waiting.outcome();
  ASSERT_TRUE(outcome) << "the receive still waits";
  EXPECT_EQ(body_of(std::move(*outcome)), "end");
  EXPECT_FALSE(stream.push({1, "late"}));
}

}  // namespace
}  // namespace zolk::platform::amqp

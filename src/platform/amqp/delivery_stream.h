// The deliveries of one subscription, handed from the connection's I/O thread to whoever
// receives them. The I/O thread pushes and ends; a receiver takes them in order of arrival,
// at once when one is waiting, else by suspending until one arrives or the stream ends. A
// receiver that gave up takes nothing: a delivery on its way to it goes back to the head.
// Covered by tests/native/platform/amqp/delivery_stream_test.cpp,
// tests/native/queue/amqp_queue_test.cpp, amqp_hostile_peer_test.cpp and amqp_interrupt_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/amqp/completion.h"

namespace zolk::platform::amqp {

struct Delivery {
  uint64_t delivery_tag = 0;
  std::string body;
};

class DeliveryStream {
 public:
  explicit DeliveryStream(std::string consumer_tag) : consumer_tag_(std::move(consumer_tag)) {}

  // The subscription's tag on the broker.
  const std::string& consumer_tag() const { return consumer_tag_; }

  // The next delivery; nothing once the broker cancelled the subscription; the failure's text
  // once the channel or connection was lost, or for a delivery refused on arrival. Waits
  // without limit, or until the receiver's coroutine is cancelled: the receiver then gets
  // kWaitCancelled and no delivery, even one that was already on its way to it; that one is
  // put back at the head, for the next receiver. One receiver at a time.
  boost::asio::awaitable<Result<std::optional<Delivery>>> next();

  // A delivery taken by a receiver that could not keep it: first in line again. Any thread.
  void put_back(Delivery delivery);

  // I/O thread side.
  // False when the stream has ended: nobody will take the delivery, settle it with the broker.
  [[nodiscard]] bool push(Delivery delivery);
  // A delivery refused on arrival: its turn among the deliveries fails with `failure`, and the
  // stream goes on.
  void push_refused(std::string failure);
  // Ends the stream after the deliveries already pushed: with `failure` as its error, or
  // cleanly when it is empty. Only the first end counts.
  void end(std::string failure);
  // Ends the stream, answering a waiting receiver with its end, and hands back the deliveries
  // nobody took (not the refused ones: the broker was answered for them on arrival).
  std::deque<Delivery> end_and_drain();

 private:
  using Next = Result<std::optional<Delivery>>;
  enum class Place { Tail, Head };
  // With the lock held: the next outcome, if there is one yet.
  std::optional<Next> take_locked();
  bool hand_over(Result<Delivery> arrived, Place place);
  // With the stream ended and `lock` held: answers the waiting receiver, if any, with the end,
  // after letting go of the lock.
  void answer_waiter_with_end(std::unique_lock<std::mutex>& lock);

  std::string consumer_tag_;
  std::mutex mu_;
  std::deque<Result<Delivery>> ready_;
  bool ended_ = false;
  std::string failure_;
  Completion<std::optional<Delivery>> waiter_;
};

}  // namespace zolk::platform::amqp

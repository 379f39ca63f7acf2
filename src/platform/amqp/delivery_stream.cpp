// Handing deliveries across threads. Covered by tests/native/queue/amqp_queue_test.cpp.
#include "platform/amqp/delivery_stream.h"

#include <utility>

namespace zolk::platform::amqp {

namespace {

Result<std::optional<Delivery>> as_next(Result<Delivery> arrived) {
  if (!arrived.ok()) return std::move(arrived).error();
  return std::optional<Delivery>(std::move(arrived).value());
}

}  // namespace

std::optional<DeliveryStream::Next> DeliveryStream::take_locked() {
  if (!ready_.empty()) {
    Result<Delivery> arrived = std::move(ready_.front());
    ready_.pop_front();
    return as_next(std::move(arrived));
  }
  if (!ended_) return std::nullopt;
  if (failure_.empty()) return Next(std::optional<Delivery>());
  return Next(Error::other(failure_));
}

boost::asio::awaitable<Result<std::optional<Delivery>>> DeliveryStream::next() {
  {
    std::lock_guard lock(mu_);
    if (std::optional<Next> now = take_locked()) co_return std::move(*now);
  }
  // Named before it is awaited: g++ 12 may copy a temporary made inside a co_await
  // expression byte by byte.
  std::function<void(Completion<std::optional<Delivery>>)> start = [this](Completion<std::optional<Delivery>> done) {
        std::unique_lock lock(mu_);
        if (std::optional<Next> now = take_locked()) {
          lock.unlock();
          done(std::move(*now));
        } else {
          waiter_ = std::move(done);
        }
      };
  // A receiver that gave up takes its waiter back, so that what arrives next stays for the
  // next receiver.
  std::function<void()> withdraw = [this] {
    std::lock_guard lock(mu_);
    waiter_ = nullptr;
  };
  co_return co_await await_completion<std::optional<Delivery>>(std::move(start), std::nullopt, std::string(),
                                                               std::move(withdraw));
}

void DeliveryStream::push(Delivery delivery) { hand_over(std::move(delivery)); }

void DeliveryStream::push_refused(std::string failure) { hand_over(Error::other(std::move(failure))); }

// The waiter is called under the lock: a receiver withdrawing it then either finds it unused,
// and the delivery stays for the next receiver, or finds it already handed the delivery.
void DeliveryStream::hand_over(Result<Delivery> arrived) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  if (!waiter_) {
    ready_.push_back(std::move(arrived));
    return;
  }
  Completion<std::optional<Delivery>> waiter = std::move(waiter_);
  waiter_ = nullptr;
  waiter(as_next(std::move(arrived)));
}

std::deque<Delivery> DeliveryStream::end_and_drain() {
  std::lock_guard lock(mu_);
  ended_ = true;
  std::deque<Delivery> unread;
  for (Result<Delivery>& arrived : ready_)
    if (arrived.ok()) unread.push_back(std::move(arrived).value());
  ready_.clear();
  return unread;
}

void DeliveryStream::end(std::string failure) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  ended_ = true;
  failure_ = std::move(failure);
  if (!waiter_) return;
  Completion<std::optional<Delivery>> waiter = std::move(waiter_);
  waiter_ = nullptr;
  std::optional<Next> outcome = take_locked();
  lock.unlock();
  waiter(std::move(*outcome));
}

}  // namespace zolk::platform::amqp

// Handing deliveries across threads. Covered by tests/native/queue/amqp_queue_test.cpp.
#include "platform/amqp/delivery_stream.h"

#include <utility>

namespace zolk::platform::amqp {

std::optional<DeliveryStream::Next> DeliveryStream::take_locked() {
  if (!ready_.empty()) {
    Delivery delivery = std::move(ready_.front());
    ready_.pop_front();
    return Next(std::optional<Delivery>(std::move(delivery)));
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
  co_return co_await await_completion<std::optional<Delivery>>(std::move(start), std::nullopt, std::string());
}

void DeliveryStream::push(Delivery delivery) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  if (!waiter_) {
    ready_.push_back(std::move(delivery));
    return;
  }
  Completion<std::optional<Delivery>> waiter = std::move(waiter_);
  waiter_ = nullptr;
  lock.unlock();
  waiter(std::optional<Delivery>(std::move(delivery)));
}

std::deque<Delivery> DeliveryStream::end_and_drain() {
  std::lock_guard lock(mu_);
  ended_ = true;
  return std::exchange(ready_, {});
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

// Handing deliveries across threads. Covered by tests/native/platform/amqp/delivery_stream_test.cpp
// and tests/native/queue/amqp_queue_test.cpp.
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
  // What was handed to it all the same (on its way before it gave up) goes back to the head.
  // A refusal is not put back: the broker was answered for it, only its report is lost.
  std::function<void(Next)> unclaimed = [this](Next handed) {
    if (handed.ok() && handed.value()) put_back(std::move(*handed.value()));
  };
  co_return co_await await_completion<std::optional<Delivery>>(std::move(start), std::nullopt, std::string(),
                                                               std::move(withdraw), std::move(unclaimed));
}

bool DeliveryStream::push(Delivery delivery) { return hand_over(std::move(delivery), Place::Tail); }

void DeliveryStream::push_refused(std::string failure) {
  (void)hand_over(Error::other(std::move(failure)), Place::Tail);
}

void DeliveryStream::put_back(Delivery delivery) { (void)hand_over(std::move(delivery), Place::Head); }

// The waiter is called outside the lock: should its receiver give up meanwhile, the delivery
// comes back through put_back, to whoever waits then or to the head of the line.
bool DeliveryStream::hand_over(Result<Delivery> arrived, Place place) {
  Completion<std::optional<Delivery>> waiter;
  {
    std::lock_guard lock(mu_);
    // An ended stream takes nothing new. A delivery coming back to it is kept, ahead of the
    // end, while its channel lives (the broker cancelled the subscription); a lost channel
    // has already given it back to the broker.
    if (ended_ && (place == Place::Tail || !failure_.empty())) return false;
    if (!waiter_) {
      if (place == Place::Head)
        ready_.push_front(std::move(arrived));
      else
        ready_.push_back(std::move(arrived));
      return true;
    }
    waiter = std::exchange(waiter_, nullptr);
  }
  waiter(as_next(std::move(arrived)));
  return true;
}

void DeliveryStream::answer_waiter_with_end(std::unique_lock<std::mutex>& lock) {
  if (!waiter_) return;
  Completion<std::optional<Delivery>> waiter = std::exchange(waiter_, nullptr);
  std::optional<Next> outcome = take_locked();  // the end: a receiver waits only on an empty line
  lock.unlock();
  waiter(std::move(*outcome));
}

std::deque<Delivery> DeliveryStream::end_and_drain() {
  std::unique_lock lock(mu_);
  ended_ = true;
  std::deque<Delivery> unread;
  for (Result<Delivery>& arrived : ready_)
    if (arrived.ok()) unread.push_back(std::move(arrived).value());
  ready_.clear();
  answer_waiter_with_end(lock);
  return unread;
}

void DeliveryStream::end(std::string failure) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  ended_ = true;
  failure_ = std::move(failure);
  answer_waiter_with_end(lock);
}

}  // namespace zolk::platform::amqp

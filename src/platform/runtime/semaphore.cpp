// Hand-over of the asynchronous semaphore's permits. A released permit goes straight to the
// oldest waiter, so a newcomer cannot overtake it; resumptions are posted, never run inline.
#include "platform/runtime/semaphore.h"

#include <boost/asio/error.hpp>

namespace zolk::platform::runtime {

void AsyncSemaphore::enqueue(Executor ex, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push({}, ex, std::move(handler), [this](uint64_t ticket) { withdraw(ticket); });
      return;
    }
    --available_;
  }
  Waiters::admit_at_once(ex, std::move(handler));
}

void AsyncSemaphore::withdraw(uint64_t ticket) {
  std::optional<Waiters::Waiter> gone = [&] {
    std::lock_guard lock(mu_);
    return waiters_.take(ticket);
  }();
  if (gone) Waiters::resume(std::move(*gone), boost::asio::error::operation_aborted);
}

void AsyncSemaphore::release() {
  std::optional<Waiters::Waiter> next;  // emplaced: Asio 1.81's handler move-assignment recurses
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next.emplace(waiters_.pop_front());
  }
  // Maybe from another loop's thread: the waiter's loop may end as soon as it has resumed.
  Waiters::resume(std::move(*next));
}

}  // namespace zolk::platform::runtime

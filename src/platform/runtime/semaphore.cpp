// Hand-over of the asynchronous semaphore's permits. A released permit goes straight to the
// oldest waiter, so a newcomer cannot overtake it; resumptions are posted, never run inline.
#include "platform/runtime/semaphore.h"

#include <boost/asio/post.hpp>
#include <optional>

namespace zolk::platform::runtime {

void AsyncSemaphore::enqueue(Executor ex, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back({HomeLoop(ex), std::move(handler)});
      return;
    }
    --available_;
  }
  boost::asio::post(ex, std::move(handler));
}

void AsyncSemaphore::release() {
  std::optional<Waiter> next;  // emplaced: Asio 1.81's handler move-assignment recurses
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  // Maybe from another loop's thread: the waiter's loop may end as soon as it has resumed.
  std::move(next->home).post(std::move(next->resume));
}

}  // namespace zolk::platform::runtime

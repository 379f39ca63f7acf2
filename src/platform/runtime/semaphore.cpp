// Hand-over of the asynchronous semaphore's permits. A released permit goes straight to the
// oldest waiter, so a newcomer cannot overtake it; resumptions are posted, never run inline.
#include "platform/runtime/semaphore.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <optional>

namespace zolk::platform::runtime {

void AsyncSemaphore::enqueue(Executor ex, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back({std::move(ex), std::move(handler)});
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
  // Tracked until post returns: the waiter's loop may otherwise run the resumption, end and
  // be destroyed while this thread is still inside post waking it.
  boost::asio::post(boost::asio::prefer(next->executor, boost::asio::execution::outstanding_work.tracked),
                    std::move(next->resume));
}

}  // namespace zolk::platform::runtime

// Admission and hand-over of the asynchronous reader-writer lock. Resumptions are posted to
// each waiter's own executor, never run inside release().
#include "platform/runtime/async_rwlock.h"

#include <boost/asio/post.hpp>
#include <vector>

namespace zolk::platform::runtime {

void AsyncRwLock::enqueue(bool write, Executor ex, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() || !admits(write)) {
      waiters_.push_back({write, HomeLoop(ex), std::move(handler)});
      return;
    }
    if (write) writer_ = true;
    else ++readers_;
  }
  boost::asio::post(ex, std::move(handler));
}

void AsyncRwLock::release(bool write) {
  std::vector<Waiter> admitted;
  {
    std::lock_guard lock(mu_);
    if (write) writer_ = false;
    else --readers_;
    while (!waiters_.empty() && admits(waiters_.front().write)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w.write) writer_ = true;
      else ++readers_;
      bool was_write = w.write;
      admitted.push_back(std::move(w));
      if (was_write) break;
    }
  }
  // Maybe from another loop's thread: a waiter's loop may end as soon as it has resumed.
  for (Waiter& w : admitted) std::move(w.home).post(std::move(w.resume));
}

}  // namespace zolk::platform::runtime

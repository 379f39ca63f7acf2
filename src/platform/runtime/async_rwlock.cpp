// Admission and hand-over of the asynchronous reader-writer lock. Resumptions are posted to
// each waiter's own executor, never run inside release() or a withdrawal.
#include "platform/runtime/async_rwlock.h"

#include <boost/asio/error.hpp>
#include <optional>

namespace zolk::platform::runtime {

void AsyncRwLock::enqueue(bool write, Executor ex, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() || !admits(write)) {
      waiters_.push(write, ex, std::move(handler), [this](uint64_t ticket) { withdraw(ticket); });
      return;
    }
    if (write) writer_ = true;
    else ++readers_;
  }
  Waiters::admit_at_once(ex, std::move(handler));
}

// Under mu_: the waiters at the head the lock now lets in, counted as holders.
std::vector<AsyncRwLock::Waiters::Waiter> AsyncRwLock::admit_waiters() {
  std::vector<Waiters::Waiter> admitted;
  while (!waiters_.empty() && admits(waiters_.front_want())) {
    bool write = waiters_.front_want();
    if (write) writer_ = true;
    else ++readers_;
    admitted.push_back(waiters_.pop_front());
    if (write) break;
  }
  return admitted;
}

// A withdrawn writer at the head may have held back readers behind it: they come in now.
void AsyncRwLock::withdraw(uint64_t ticket) {
  std::vector<Waiters::Waiter> admitted;
  std::optional<Waiters::Waiter> gone = [&] {
    std::lock_guard lock(mu_);
    std::optional<Waiters::Waiter> w = waiters_.take(ticket);
    if (w) admitted = admit_waiters();
    return w;
  }();
  if (gone) Waiters::resume(std::move(*gone), boost::asio::error::operation_aborted);
  for (Waiters::Waiter& w : admitted) Waiters::resume(std::move(w));
}

void AsyncRwLock::release(bool write) {
  std::vector<Waiters::Waiter> admitted;
  {
    std::lock_guard lock(mu_);
    if (write) writer_ = false;
    else --readers_;
    admitted = admit_waiters();
  }
  // Maybe from another loop's thread: a waiter's loop may end as soon as it has resumed.
  for (Waiters::Waiter& w : admitted) Waiters::resume(std::move(w));
}

}  // namespace zolk::platform::runtime

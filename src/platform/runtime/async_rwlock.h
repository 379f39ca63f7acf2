// An asynchronous reader-writer lock for coroutines: waiting suspends the coroutine, not the
// thread. Waiters are served in arrival order; consecutive readers at the head of the queue
// are admitted together. Guards release on destruction; a cancelled wait leaves the queue
// (wait_queue.h). Covered by tests/native/platform/async_rwlock_test.cpp and
// withdrawn_wait_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/wait_queue.h"

namespace zolk::platform::runtime {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), write_(o.write_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (lock_) lock_->release(write_); }

   private:
    AsyncRwLock* lock_;
    bool write_;
  };

  // Any thread; the lock must outlive every guard and every wait. A wait that is cancelled
  // (its call gave up, a time limit ran out) throws operation_aborted and holds nothing.
  boost::asio::awaitable<Guard> read() { co_await acquire(false); co_return Guard(this, false); }
  boost::asio::awaitable<Guard> write() { co_await acquire(true); co_return Guard(this, true); }

 private:
  using Waiters = WaitQueue<bool>;  // what each waiter wants: whether to write
  using Handler = Waiters::Handler;
  using Executor = boost::asio::any_io_executor;

  boost::asio::awaitable<void> acquire(bool write) {
    Executor ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        [this, write, ex](Handler handler) { enqueue(write, ex, std::move(handler)); }, boost::asio::use_awaitable);
  }
  void enqueue(bool write, Executor ex, Handler handler);
  void withdraw(uint64_t ticket);
  void release(bool write);
  std::vector<Waiters::Waiter> admit_waiters();
  bool admits(bool write) const { return write ? readers_ == 0 && !writer_ : !writer_; }

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  Waiters waiters_;  // its head is never admissible: admit_waiters runs after every change
};

}  // namespace zolk::platform::runtime

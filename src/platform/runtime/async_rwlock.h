// An asynchronous reader-writer lock for coroutines: waiting suspends the coroutine, not the
// thread. Waiters are served in arrival order; consecutive readers at the head of the queue
// are admitted together. Guards release on destruction. Covered by
// tests/native/platform/async_rwlock_test.cpp.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/runtime/handoff.h"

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

  boost::asio::awaitable<Guard> read() { co_await acquire(false); co_return Guard(this, false); }
  boost::asio::awaitable<Guard> write() { co_await acquire(true); co_return Guard(this, true); }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  using Executor = boost::asio::any_io_executor;
  struct Waiter {
    bool write;
    HomeLoop home;
    Handler resume;
  };

  boost::asio::awaitable<void> acquire(bool write) {
    Executor ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, write, ex](Handler handler) { enqueue(write, ex, std::move(handler)); }, boost::asio::use_awaitable);
  }
  void enqueue(bool write, Executor ex, Handler handler);
  void release(bool write);
  bool admits(bool write) const { return write ? readers_ == 0 && !writer_ : !writer_; }

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace zolk::platform::runtime

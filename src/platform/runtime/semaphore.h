// An asynchronous counting semaphore for coroutines: acquiring suspends the coroutine, not the
// thread, and waiters are served in arrival order. Permits return when their guard goes.
// Covered by tests/native/platform/semaphore_test.cpp.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/handoff.h"

namespace zolk::platform::runtime {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() { if (owner_) owner_->release(); }

   private:
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(size_t permits) : available_(permits) {}

  // Any thread; the semaphore must outlive every permit. A free permit nobody waits for is
  // taken at once, without the trip through the loop that waiting makes.
  boost::asio::awaitable<Permit> acquire() {
    if (std::optional<Permit> free = try_acquire()) co_return std::move(*free);
    Executor ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, ex](Handler handler) { enqueue(ex, std::move(handler)); }, boost::asio::use_awaitable);
    co_return Permit(this);
  }

  // A permit at once when one is free and nobody waits; nothing otherwise.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return std::optional<Permit>(std::in_place, this);
  }

  size_t available() {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  using Executor = boost::asio::any_io_executor;
  struct Waiter {
    HomeLoop home;
    Handler resume;
  };

  void enqueue(Executor ex, Handler handler);
  void release();

  std::mutex mu_;
  size_t available_;
  std::deque<Waiter> waiters_;
};

}  // namespace zolk::platform::runtime

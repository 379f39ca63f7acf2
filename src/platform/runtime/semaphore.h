// An asynchronous counting semaphore for coroutines: acquiring suspends the coroutine, not the
// thread, and waiters are served in arrival order. Permits return when their guard goes; a
// cancelled wait leaves the queue (wait_queue.h). Covered by
// tests/native/platform/semaphore_test.cpp and withdrawn_wait_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/wait_queue.h"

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

  // Any thread; the semaphore must outlive every permit and every wait. A free permit nobody
  // waits for is taken at once, without the trip through the loop that waiting makes. A wait
  // that is cancelled (its call gave up, a time limit ran out) throws operation_aborted and
  // holds no permit.
  boost::asio::awaitable<Permit> acquire() {
    if (std::optional<Permit> free = try_acquire()) co_return std::move(*free);
    Executor ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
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
  using Waiters = WaitQueue<std::monostate>;
  using Handler = Waiters::Handler;
  using Executor = boost::asio::any_io_executor;

  void enqueue(Executor ex, Handler handler);
  void withdraw(uint64_t ticket);
  void release();

  std::mutex mu_;
  size_t available_;  // nonzero only while nobody waits
  Waiters waiters_;
};

}  // namespace zolk::platform::runtime

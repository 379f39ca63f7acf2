// Timers for coroutines: a cancellable sleep, a fixed-rate interval and a time limit on any
// awaitable. Covered by tests/native/platform/timer_test.cpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace zolk::platform::runtime {

using Clock = std::chrono::steady_clock;

// Suspends the coroutine for `duration`. True when the time ran out, false when the wait was
// cancelled (the call that spawned it ended, or a time limit around it expired).
inline boost::asio::awaitable<bool> sleep_for(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Ticks at a fixed rate: the first tick completes at once, tick n at start + n × period.
// A tick awaited late completes at once, so missed ticks are caught up rather than dropped.
class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, Clock::duration period)
      : timer_(std::move(executor)), period_(period), next_(Clock::now()) {}

  // True on a tick, false when the wait was cancelled.
  boost::asio::awaitable<bool> tick() {
    timer_.expires_at(next_);
    next_ += period_;
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// Runs `op` for at most `limit`: its value, or nothing when the time ran out first, in which
// case `op` has been cancelled and has ended. `op` must honour cancellation promptly for the
// limit to hold (socket and timer waits do).
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace zolk::platform::runtime

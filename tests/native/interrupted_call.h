// Test support: a blocking call told to give up some time after it began, as Ctrl-C tells one
// from Python (interrupt.h); what it returned and how long it took.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <utility>

#include "core/error.h"
#include "platform/runtime/interrupt.h"
#include "platform/runtime/loop.h"

namespace zolk::test {

template <class T>
struct Interrupted {
  Result<T> result;
  std::chrono::steady_clock::duration took;
};

namespace detail {
inline thread_local std::chrono::steady_clock::time_point t_interrupt_at;
inline bool interrupt_due() { return std::chrono::steady_clock::now() >= t_interrupt_at; }
}  // namespace detail

template <class T>
Interrupted<T> interrupted_after(std::chrono::steady_clock::duration after, boost::asio::awaitable<Result<T>> task) {
  auto start = std::chrono::steady_clock::now();
  detail::t_interrupt_at = start + after;
  platform::runtime::InterruptCheck check(&detail::interrupt_due);
  Result<T> result = platform::runtime::block_on(std::move(task));
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

}  // namespace zolk::test

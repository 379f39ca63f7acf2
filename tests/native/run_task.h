// Test support: runs one coroutine to completion on a loop of its own, on the calling
// thread, and returns its value; a failure it throws is thrown again here. Unlike the
// library's block_on it takes any awaitable, not only one that yields a Result.
//
// Every run has a time limit, so that a test whose server or peer process is missing fails
// instead of hanging (an AMQP receive, for one, waits without limit by design). A task that
// overruns is left behind with its loop, never resumed: destroying the loop would destroy the
// task while another thread (a connection's I/O thread) may still be about to wake it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error.h"

namespace zolk::test {

// Longer than any wait the library makes on its own (a Redis BLPOP of 5 s within a request
// limit of 10 s), far shorter than CTest's limit per test.
inline constexpr std::chrono::seconds kTaskLimit{30};

inline void run(boost::asio::awaitable<void> task, std::chrono::steady_clock::duration limit = kTaskLimit) {
  auto loop = std::make_unique<boost::asio::io_context>(1);
  // Shared with the completion handler, which outlives this frame when the task overruns.
  auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
  boost::asio::co_spawn(*loop, std::move(task), [outcome](std::exception_ptr e) { outcome->emplace(e); });
  loop->run_for(limit);
  if (!outcome->has_value()) {
    (void)loop.release();
    throw std::runtime_error("the task did not finish within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                             " s: is its server or peer running?");
  }
  if (**outcome) std::rethrow_exception(**outcome);
}

namespace detail {
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = kTaskLimit) {
  auto out = std::make_shared<std::optional<T>>();
  run(detail::keep_value(std::move(task), out), limit);
  return std::move(**out);
}

// The value of a result; a failure becomes a thrown std::runtime_error with its display text,
// which fails the test with that text.
template <class T>
T ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

}  // namespace zolk::test

// Test support: runs one coroutine to completion on a loop of its own, on the calling
// thread, and returns its value; a failure it throws is thrown again here. Unlike the
// library's block_on it takes any awaitable, not only one that yields a Result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace zolk::test {

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context loop(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

namespace detail {
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  run(detail::keep_value(std::move(task), &out));
  return std::move(*out);
}

}  // namespace zolk::test

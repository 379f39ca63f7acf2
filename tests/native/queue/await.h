// Test support: runs one coroutine to completion on a loop of its own and returns its value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace zolk::queue::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

inline void await(boost::asio::awaitable<void> task) {
  boost::asio::io_context loop(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T await(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  await(detail::keep(std::move(task), &out));
  return std::move(*out);
}

}  // namespace zolk::queue::testing

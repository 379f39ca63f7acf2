// Test support for the cache: runs one awaitable to completion on a loop of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "cache/contract.h"

namespace zolk::cache::testing {

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T run(Task<T> task) {
  boost::asio::io_context loop;
  std::optional<T> out;
  boost::asio::co_spawn(loop, store_into(std::move(task), &out), boost::asio::detached);
  loop.run();
  return std::move(*out);
}

}  // namespace zolk::cache::testing

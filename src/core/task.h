// The one spelling of an asynchronous operation: a coroutine awaited on an Asio loop.
// Fallible operations complete with a Result (Task<Result<T>>, Task<Status>).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zolk {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace zolk

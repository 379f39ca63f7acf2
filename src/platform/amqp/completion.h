// Handing a result from a connection's I/O thread back to the coroutine that waits for it:
// the coroutine suspends, the I/O thread calls the Completion once, and the coroutine resumes
// on its own executor with the result, or with a time-out error when the limit ran out first.
// Covered by tests/native/platform/amqp/connection_test.cpp.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace zolk::platform::amqp {

// Callable once, from any thread; later calls are ignored.
template <class T>
using Completion = std::function<void(Result<T>)>;

namespace detail {

template <class T, class Handler>
struct Waiting {
  using Executor = boost::asio::associated_executor_t<Handler>;
  using TrackedExecutor =
      std::decay_t<decltype(boost::asio::prefer(std::declval<Executor>(),
                                                boost::asio::execution::outstanding_work.tracked))>;

  Waiting(Handler h, const Executor& ex)
      : handler(std::move(h)), timer(ex),
        work(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  // Runs on the waiting coroutine's executor only, so the first of result and time-out wins
  // without a lock.
  void finish(Result<T> result) {
    if (!handler) return;
    timer.cancel();
    Handler h = std::move(*handler);
    handler.reset();
    std::move(h)(std::move(result));
  }

  std::optional<Handler> handler;
  boost::asio::steady_timer timer;
  TrackedExecutor work;  // keeps the waiting loop alive while the I/O thread works
};

}  // namespace detail

// Suspends until `start`'s Completion is called, or until `limit` has passed, in which case
// the result is an Other error with `timeout_text` (a later completion is dropped).
template <class T>
boost::asio::awaitable<Result<T>> await_completion(std::function<void(Completion<T>)> start,
                                                   std::optional<std::chrono::milliseconds> limit,
                                                   std::string timeout_text) {
  auto initiate = [start = std::move(start), limit, timeout_text = std::move(timeout_text)](auto handler) mutable {
    using Handler = decltype(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto waiting = std::make_shared<detail::Waiting<T, Handler>>(std::move(handler), executor);
    if (limit) {
      waiting->timer.expires_after(*limit);
      waiting->timer.async_wait([waiting, text = std::move(timeout_text)](boost::system::error_code ec) {
        if (!ec) waiting->finish(Error::other(text));
      });
    }
    start([waiting, executor](Result<T> result) {
      boost::asio::post(executor, [waiting, result = std::move(result)]() mutable { waiting->finish(std::move(result)); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace zolk::platform::amqp

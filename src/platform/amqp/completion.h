// Handing a result from a connection's I/O thread back to the coroutine that waits for it:
// the coroutine suspends, the I/O thread calls the Completion once, and the coroutine resumes
// on its own executor with the result, or with a time-out error when the limit ran out first,
// or with a cancellation error when the wait was cancelled (the blocking call gave up); a
// result nobody takes then is handed back to be undone.
// Covered by tests/native/queue/amqp_queue_test.cpp and amqp_interrupt_test.cpp.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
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
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace zolk::platform::amqp {

// Callable once, from any thread; later calls are ignored.
template <class T>
using Completion = std::function<void(Result<T>)>;

inline constexpr const char* kWaitCancelled = "the wait was cancelled";

namespace detail {

// One wait. The handler and the timer belong to the waiting coroutine's executor; the I/O
// thread only posts the result there, under the lock, and only while the wait is unfinished:
// once finished (a time-out included), the waiting loop may end and be destroyed, so nothing
// may reach it any more. A result the handler will not take (its wait was cancelled, or had
// ended before the result came) goes to `unclaimed` instead of being dropped.
template <class T, class Handler>
struct Waiting {
  using Executor = boost::asio::associated_executor_t<Handler>;
  using TrackedExecutor =
      std::decay_t<decltype(boost::asio::prefer(std::declval<Executor>(),
                                                boost::asio::execution::outstanding_work.tracked))>;
  // Where a result comes from: what was waited for, or the wait's own ending.
  enum class From { Work, Wait };

  Waiting(Handler h, const Executor& ex, std::function<void()> withdraw, std::function<void(Result<T>)> unclaimed,
          bool* gave_up)
      : executor(ex), handler(std::move(h)),
        work(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)),
        withdraw(std::move(withdraw)), unclaimed(std::move(unclaimed)), gave_up(gave_up) {}

  // Where the cancellation is emitted: the waiting coroutine's thread, for a blocking call.
  // From here on the coroutine takes no result, not even one already posted to its loop: a
  // coroutine that was cancelled may drop whatever it resumes with. The wait ends through a
  // post, like a result from any thread, so that the work on the waiting loop is still
  // dropped in finish, on that loop.
  void cancel(std::shared_ptr<Waiting> self) {
    {
      std::lock_guard lock(mu);
      if (finished || cancelled) return;
      cancelled = true;
    }
    if (withdraw) withdraw();
    post_finish(std::move(self), Error::other(kWaitCancelled), From::Wait);
  }

  // Any thread: the outcome of what was waited for.
  void complete(std::shared_ptr<Waiting> self, Result<T> result) {
    {
      std::lock_guard lock(mu);
      if (!finished && !cancelled) return post_finish(std::move(self), std::move(result), From::Work);
    }
    give_back(std::move(result));
  }

  // The waiting coroutine's executor only.
  void finish(Result<T> result, From from) {
    bool taken;
    {
      std::lock_guard lock(mu);
      taken = !finished && !(from == From::Work && cancelled);
      if (taken) {
        finished = true;
        work.reset();
      }
    }
    if (!taken) {
      if (from == From::Work) give_back(std::move(result));
      return;
    }
    if (auto t = timer.lock()) t->cancel();
    if (from == From::Wait && gave_up) *gave_up = true;
    Handler h = std::move(*handler);
    handler.reset();
    std::move(h)(std::move(result));
  }

  void post_finish(std::shared_ptr<Waiting> self, Result<T> result, From from) {
    boost::asio::post(executor, [self = std::move(self), result = std::move(result), from]() mutable {
      self->finish(std::move(result), from);
    });
  }

  void give_back(Result<T> result) {
    if (unclaimed) unclaimed(std::move(result));
  }

  std::mutex mu;
  bool finished = false;
  bool cancelled = false;
  Executor executor;
  std::optional<Handler> handler;
  std::optional<TrackedExecutor> work;  // keeps the waiting loop alive until finished
  std::weak_ptr<boost::asio::steady_timer> timer;  // owned by its own wait
  std::function<void()> withdraw;  // takes the Completion back from whoever holds it
  std::function<void(Result<T>)> unclaimed;  // any thread
  bool* gave_up;  // the waiting coroutine's; set on its executor, before it resumes
};

}  // namespace detail

// Suspends until `start`'s Completion is called, or until `limit` has passed, in which case
// the result is an Other error with `timeout_text`. A cancellation of the awaiting coroutine
// ends the wait the same way with kWaitCancelled, after calling `withdraw` (when given) to
// take the Completion back from where `start` left it, so that what would have completed it
// goes elsewhere. A result that comes all the same, after the wait ended or once it was
// cancelled, is handed to `unclaimed` (when given; dropped otherwise), on whichever thread it
// arrives, so that it can be put back or undone. When the wait ends by itself (out of time,
// or cancelled), `gave_up` (when given) is set before the awaiting coroutine resumes: the
// failure is then the wait's, whatever its text, and not what `start` completed with.
template <class T>
boost::asio::awaitable<Result<T>> await_completion(std::function<void(Completion<T>)> start,
                                                   std::optional<std::chrono::milliseconds> limit,
                                                   std::string timeout_text, std::function<void()> withdraw = {},
                                                   std::function<void(Result<T>)> unclaimed = {},
                                                   bool* gave_up = nullptr) {
  auto initiate = [start = std::move(start), limit, timeout_text = std::move(timeout_text),
                   withdraw = std::move(withdraw), unclaimed = std::move(unclaimed), gave_up](auto handler) mutable {
    using Waiting = detail::Waiting<T, decltype(handler)>;
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiting = std::make_shared<Waiting>(std::move(handler), executor, std::move(withdraw), std::move(unclaimed),
                                             gave_up);
    // The slot keeps this handler after the wait; a late cancellation then finds it finished.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiting>(waiting)](boost::asio::cancellation_type) {
        if (auto waiting = weak.lock()) waiting->cancel(waiting);
      });
    }
    if (limit) {
      auto timer = std::make_shared<boost::asio::steady_timer>(executor, *limit);
      waiting->timer = timer;
      timer->async_wait([waiting, timer, text = std::move(timeout_text)](boost::system::error_code ec) {
        if (!ec) waiting->finish(Error::other(text), Waiting::From::Wait);
      });
    }
    start([waiting](Result<T> result) { waiting->complete(waiting, std::move(result)); });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace zolk::platform::amqp

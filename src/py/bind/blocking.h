// How a call from Python blocks, in one place: the refusal when a loop (a lifecycle's
// callback) already runs on this thread, the loop made for the call, and Ctrl-C while it
// waits. Covered by the Ctrl-C tests of tests/python/test_oauth.py, test_cache.py and
// test_fs.py and by each subsystem's test of a call made inside a running lifecycle.
//
// A waiting call keeps the interpreter lock, so no other Python thread runs meanwhile, and
// asks for pending signals (PyErr_CheckSignals) at least every
// platform::runtime::kInterruptCheckPeriod. When a handler raises (KeyboardInterrupt for
// Ctrl-C), the call gives up: its tasks are cancelled and run until they have ended (the
// connections they opened closed), and the handler's exception is raised in place of the
// call's result, whatever the work returned. What the work did stays done (run_to_completion
// in loop.h keeps an effect that was made). The exception is not put off past the result: the
// interpreter checks for it again before the caller could store the result (CPython 3.10
// and later), and a caller in C (map, sorted) would make its next call after Ctrl-C.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"
#include "platform/runtime/loop.h"
#include "py/bind/function.h"

namespace zolk::py {

namespace detail {
Raise refusal();
}  // namespace detail

// The RuntimeError of a blocking call made while a loop runs on this thread, its text the
// refusal alone; nothing otherwise. One thread-local read on the common path.
inline std::optional<Raise> refuse_blocking() {
  if (!platform::runtime::loop_running_on_this_thread()) return std::nullopt;
  return detail::refusal();
}

// How a blocking call ended: with the work's result, refused before anything was done, or
// interrupted while it waited, the signal handler's exception then already set. A binding
// lambda returns it as it stands: a failed result is raised as any Result is (after the
// method's prefix), the refusal and the interruption without one.
template <class T>
class Blocked {
 public:
  Blocked(Result<T> result) : v_(std::in_place_index<0>, std::move(result)) {}
  Blocked(Raise refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}
  static Blocked interruption() { return Blocked(); }

  bool interrupted() const { return v_.index() == 2; }
  bool refused() const { return v_.index() == 1; }
  Raise& refusal() { return std::get<1>(v_); }
  Result<T>& result() { return std::get<0>(v_); }

 private:
  Blocked() : v_(std::in_place_index<2>) {}
  std::variant<Result<T>, Raise, std::monostate> v_;
};

namespace detail {

// The interruption check of a call from Python: a signal handler raised.
bool signal_handler_raised();

template <class T>
boost::asio::awaitable<Result<T>> as_result(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
inline boost::asio::awaitable<Status> as_result(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Status{};
}

template <class R>
struct ResultValue {};
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace detail

// Work done in memory, inline: refused like any blocking call, otherwise `op()`, which
// returns a Result.
template <class F>
auto run_inline(F op) -> Blocked<typename detail::ResultValue<decltype(op())>::type> {
  if (auto refusal = refuse_blocking()) return *refusal;
  return op();
}

// Work done inline that may wait outside any loop (a file's lock): not refused inside a running
// loop, as plain file operations are not, but its waits hear Ctrl-C as block_on's do, through
// platform::runtime::interrupted(). `op` returns a Result.
template <class F, class Out = Blocked<typename detail::ResultValue<std::invoke_result_t<F&>>::type>>
Out run_inline_hearing_signals(F op) {
  platform::runtime::InterruptCheck signals(&detail::signal_handler_raised);
  auto result = op();
  if (signals.fired()) return Out::interruption();
  return result;
}

// Runs `task` on a loop made for the call on this thread, answering signals while it waits.
template <class T>
Blocked<T> block_on(boost::asio::awaitable<Result<T>> task) {
  if (auto refusal = refuse_blocking()) return *refusal;
  platform::runtime::LoopScope scope;
  platform::runtime::InterruptCheck signals(&detail::signal_handler_raised);
  try {
    Result<T> result = platform::runtime::run_to_completion(std::move(task));
    if (signals.fired()) return Blocked<T>::interruption();
    return result;
  } catch (...) {
    if (signals.fired()) return Blocked<T>::interruption();
    throw;
  }
}

// The same for work that cannot fail: a value, or nothing (None in Python).
template <class T>
  requires(!requires { typename detail::ResultValue<T>::type; })
Blocked<T> block_on(boost::asio::awaitable<T> task) {
  return block_on(detail::as_result(std::move(task)));
}
inline Blocked<void> block_on(boost::asio::awaitable<void> task) { return block_on(detail::as_result(std::move(task))); }

// ---- Returned from a binding lambda or constructor ----

template <class T>
struct Returns<Blocked<T>> {
  static PyObject* cast(const char* prefix, Blocked<T>&& b) {
    if (b.interrupted()) return nullptr;
    if (b.refused()) {
      raise(b.refusal());
      return nullptr;
    }
    return Returns<Result<T>>::cast(prefix, std::move(b.result()));
  }
};

template <class T>
struct Unwrap<Blocked<T>> {
  using type = T;
  static bool ok(const FunctionRecord& rec, Blocked<T>& b) {
    if (b.interrupted()) return false;
    if (b.refused()) {
      raise(b.refusal());
      return false;
    }
    return Unwrap<Result<T>>::ok(rec, b.result());
  }
  static T&& take(Blocked<T>& b) { return std::move(b.result().value()); }
};

}  // namespace zolk::py

// Event loops made for one blocking call, on the calling thread: ~1 us to set up, against
// ~80 us per thread of a pool, so no thread is ever made per call. While a loop runs on a
// thread, another blocking call on that thread cannot start one of its own (it would
// deadlock the outer loop): it gets the refusal below instead. Covered by
// tests/native/platform/loop_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "core/error.h"
#include "platform/runtime/interrupt.h"
#include "platform/runtime/task_group.h"

namespace zolk::platform::runtime {

// The refusal a blocking call gets inside a running loop on its thread.
inline constexpr const char* kCannotBlockInRuntime =
    "Cannot block the current thread from within a runtime. This happens because a function attempted to "
    "block the current thread while the thread is being used to drive asynchronous tasks.";

bool loop_running_on_this_thread();

// Success, or an Other error with the refusal when a loop runs on this thread. Blocking calls
// check this first, also those that finish their work inline.
Status ensure_can_block();

// How many refusals this thread has handed out, so a caller can tell whether a failure
// that came back through foreign code (a Python callback) began as one.
uint64_t refusals_on_this_thread();

// Marks the calling thread as driving a loop for its lifetime.
class LoopScope {
 public:
  LoopScope();
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  bool outer_;
};

// The failure of a blocking call that was told to give up (interrupt.h).
inline constexpr const char* kInterruptedCall = "the call was interrupted";

// Runs `loop` until it has no work left, as io_context::run does, except that when nothing
// is ready it polls for a few microseconds before it sleeps: a reply handed over from another
// thread (a connection's I/O thread) then finds the loop awake instead of having to wake it.
// With `give_up`, it sleeps, and runs what is ready, in slices of at most
// kInterruptCheckPeriod (a task that keeps yielding to the loop included), and after a slice
// posts a question to interrupted(); on the first yes the question calls `give_up` once
// (which cancels the call's tasks), and the loop runs on until they have ended. The question
// is a handler of the loop, behind what was ready when it was posted: a cancellation emitted
// there reaches a task at once (emitted from outside the loop's handlers, Asio posts it, and
// it could reach a task's signal after the task's end had freed it), and a task whose end was
// already queued when the check said yes has ended before the give-up.
template <class GiveUp>
void drive(boost::asio::io_context& loop, GiveUp give_up);
void drive(boost::asio::io_context& loop);

namespace detail {
// One step of drive: runs what is ready, handing back once `until` has passed even while
// something stays ready, else sleeps until something is or `until`. False once the loop has
// no work left.
bool drive_step(boost::asio::io_context& loop, std::chrono::steady_clock::time_point until);
}  // namespace detail

template <class GiveUp>
void drive(boost::asio::io_context& loop, GiveUp give_up) {
  using Clock = std::chrono::steady_clock;
  bool gave_up = false;
  bool question_queued = false;
  Clock::time_point next_check = Clock::now() + kInterruptCheckPeriod;
  // The posted question borrows these locals: the loop runs it before it runs out of work,
  // which is when drive returns.
  auto ask = [&] {
    question_queued = false;
    next_check = Clock::now() + kInterruptCheckPeriod;
    if (!interrupted()) return;
    gave_up = true;
    give_up();
  };
  while (detail::drive_step(loop, next_check)) {
    if (gave_up || question_queued || Clock::now() < next_check) continue;
    question_queued = true;
    boost::asio::post(loop, ask);
  }
}

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<Result<T>> task, std::optional<Result<T>>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` to completion on a fresh loop on the calling thread. Tasks it spawned
// (spawn in task_group.h) are cancelled when it returns, and the loop runs on until they
// have ended. The caller has checked ensure_can_block() and holds a LoopScope.
//
// When the call is interrupted (interrupt.h), `task` and the tasks it spawned are cancelled
// (terminal) and the loop runs until they have ended. An interruption never drops an effect:
// - `task` ended before the interruption reached it: what it returned is returned (the call
//   was done; its end may have been queued on the loop when the check said yes);
// - `task` ended after that with a value: the value is returned, since its effect was made;
// - `task` ended after that with an error or an exception: an Other error kInterruptedCall.
// The interruption reaches `task` when the loop's give-up cancels it or a wait of its own
// hears interrupted() (an HTTP transfer stops). It stays heard either way (InterruptCheck::
// fired), so the caller's next check hears it.
template <class T>
Result<T> run_to_completion(boost::asio::awaitable<Result<T>> task) {
  boost::asio::io_context loop(1);
  TaskGroup spawned(loop.get_executor());
  CallTasks current(&spawned);
  std::optional<Result<T>> out;
  std::exception_ptr failure;
  bool done = false;
  bool ended_interrupted = false;
  boost::asio::cancellation_signal abandon;
  boost::asio::co_spawn(loop, detail::store_result(std::move(task), &out),
                        boost::asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr e) {
                          done = true;
                          failure = e;
                          ended_interrupted = interruption_heard();
                          spawned.cancel_all();
                        }));
  drive(loop, [&] {
    if (!done) abandon.emit(boost::asio::cancellation_type::terminal);
    spawned.cancel_all();
  });
  if (ended_interrupted && (failure || !out->ok())) return Error::other(kInterruptedCall);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A blocking call's loop: refused inside a running loop, otherwise run_to_completion.
template <class T>
Result<T> block_on(boost::asio::awaitable<Result<T>> task) {
  if (Status s = ensure_can_block(); !s.ok()) return std::move(s).error();
  LoopScope scope;
  return run_to_completion(std::move(task));
}

}  // namespace zolk::platform::runtime

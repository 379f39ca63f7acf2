// What the library finishes as the process exits, in one place and one order: the log writers'
// last lines, the AMQP connections still closing, the Redis background's drain, the writer of the
// program's streams, and the loss report of what it all could not write. Each part is registered by its owner and run once.
//
// A native program runs it from an exit handler, as the library's own exit work always ran. A
// Python program runs it from an `atexit` hook registered as `zolk` is imported, while the
// interpreter lives, with the interpreter's lock released so that its other threads go on.
// What comes after the exit work (an `atexit` hook that runs after ours, a daemon thread, a
// finaliser) is written by its caller at once, within a short bound, or counted lost and told.
// Once the interpreter has been finalised, threads still waiting for its lock (daemon threads)
// wake and touch freed memory, so nothing may wait then: waits_ended() is true from there on,
// and what comes is written where it can be at once or counted lost. Covered by
// tests/python/test_log.py and tests/native/log/logger_test.cpp.
#pragma once

#include <atomic>

namespace zolk::platform::exit_work {

namespace detail {
inline constinit std::atomic<bool> hook_ran{false};
}  // namespace detail

// The parts, in the order they run: what one part hands on (a logger's last lines to the
// writer of the streams) is there before the next part waits for it.
enum class Part { LogWriters, Connections, Background, Streams, LossReport };
inline constexpr int kParts = 5;

// Registers `work` as the process's `part` (one function per part, set again harmlessly). Any
// time, before `main` too; a part registered after the exit work ran is run by the exit handler
// of a native program only.
void set(Part part, void (*work)());

// Runs every part not run yet, in order. The exit handler calls it in a native program.
void run();
// The Python `atexit` hook: run(). Called without the interpreter's lock; the exit handler then
// runs nothing.
void run_before_the_interpreter_ends();
// Whether the exit work ran, or runs now, from the Python hook: the interpreter's end will then
// stop every wait, so what is to be told should not be left for later, and a thread may be
// unwound at finalisation. One relaxed load: the binding asks it for every reference it gives
// back. Set before the hook waits for anything; finalisation, which ends daemon threads, starts
// after the hook has returned and taken the interpreter's lock again, whose mutex publishes it.
inline bool ran_from_the_hook() { return detail::hook_ran.load(std::memory_order_relaxed); }
// Called once the interpreter has been finalised (Py_AtExit): waits_ended() is true from then on.
void the_interpreter_ended();
// Whether the interpreter the exit work ran for has ended: nothing of the library may wait now.
bool waits_ended();

}  // namespace zolk::platform::exit_work

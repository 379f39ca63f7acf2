// The per-thread mark of a running loop.
#include "platform/runtime/loop.h"

#include <chrono>

namespace zolk::platform::runtime {
namespace {

thread_local bool t_loop_running = false;
thread_local uint64_t t_refusals = 0;

}  // namespace

bool loop_running_on_this_thread() { return t_loop_running; }

Status ensure_can_block() {
  if (!t_loop_running) return {};
  ++t_refusals;
  return Error::other(kCannotBlockInRuntime);
}

uint64_t refusals_on_this_thread() { return t_refusals; }

namespace {

using Clock = std::chrono::steady_clock;

// About a loopback round trip to a server: longer waits sleep after this much polling.
constexpr auto kPollBeforeSleep = std::chrono::microseconds(50);

// Runs the handlers that are ready, one at a time, until none is or `until` has passed. A task
// that keeps yielding to the loop (a long reply read in turns) is ready again at once, and
// io_context::poll would run it on to its end without handing back.
size_t run_ready(boost::asio::io_context& loop, Clock::time_point until) {
  size_t ran = 0;
  while (loop.poll_one() > 0) {
    ++ran;
    if (Clock::now() >= until) break;
  }
  return ran;
}

}  // namespace

namespace detail {

bool drive_step(boost::asio::io_context& loop, Clock::time_point until) {
  if (run_ready(loop, until) > 0) return true;
  if (loop.stopped()) return false;
  Clock::time_point spin_until = Clock::now() + kPollBeforeSleep;
  size_t ran = 0;
  while (ran == 0 && !loop.stopped() && Clock::now() < spin_until) ran = run_ready(loop, until);
  if (ran > 0) return true;
  if (loop.stopped()) return false;
  loop.run_one_until(until);
  return !loop.stopped();
}

}  // namespace detail

void drive(boost::asio::io_context& loop) {
  while (detail::drive_step(loop, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

LoopScope::LoopScope() : outer_(t_loop_running) { t_loop_running = true; }
LoopScope::~LoopScope() { t_loop_running = outer_; }

}  // namespace zolk::platform::runtime

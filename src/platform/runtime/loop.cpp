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

// About a loopback round trip to a server: longer waits sleep after this much polling.
constexpr auto kPollBeforeSleep = std::chrono::microseconds(50);

}  // namespace

namespace detail {

bool drive_step(boost::asio::io_context& loop, std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  if (loop.poll() > 0) return true;
  if (loop.stopped()) return false;
  Clock::time_point spin_until = Clock::now() + kPollBeforeSleep;
  size_t ran = 0;
  while (ran == 0 && !loop.stopped() && Clock::now() < spin_until) ran = loop.poll();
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

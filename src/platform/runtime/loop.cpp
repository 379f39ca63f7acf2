// The per-thread mark of a running loop.
#include "platform/runtime/loop.h"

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

LoopScope::LoopScope() : outer_(t_loop_running) { t_loop_running = true; }
LoopScope::~LoopScope() { t_loop_running = outer_; }

}  // namespace zolk::platform::runtime

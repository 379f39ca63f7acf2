// The per-thread mark of a running loop.
#include "platform/runtime/loop.h"

namespace zolk::runtime {
namespace {

thread_local bool t_loop_running = false;

}  // namespace

bool loop_running_on_this_thread() { return t_loop_running; }

Status ensure_can_block() {
  if (t_loop_running) return Error(ErrorKind::InvalidState, kNestedLoopRefusal);
  return {};
}

LoopScope::LoopScope() : outer_(t_loop_running) { t_loop_running = true; }
LoopScope::~LoopScope() { t_loop_running = outer_; }

}  // namespace zolk::runtime

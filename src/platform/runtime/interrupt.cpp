// The per-thread interruption check of a blocking call.
#include "platform/runtime/interrupt.h"

namespace zolk::platform::runtime {
namespace {

// The innermost check installed on this thread, or null while no blocking call has installed one.
thread_local InterruptCheck* t_check = nullptr;

}  // namespace

InterruptCheck::InterruptCheck(bool (*check)()) : check_(check), outer_(t_check) { t_check = this; }
InterruptCheck::~InterruptCheck() { t_check = outer_; }

bool interrupted() {
  InterruptCheck* current = t_check;
  if (!current) return false;
  // The check is called only until it first says yes; from then on the stored answer stands.
  if (!current->fired_) current->fired_ = current->check_();
  return current->fired_;
}

bool interruption_heard() { return t_check && t_check->fired_; }

}  // namespace zolk::platform::runtime

// Giving up a blocking call part-way: the caller (Python's binding, for Ctrl-C) installs a
// check for the call's thread, and every wait of the call asks it at least every
// kInterruptCheckPeriod: the call's loop between slices of its run (loop.h), a wait that holds
// the thread outside any loop (libcurl's transfers) between its polls. A call that is told
// to give up cancels its tasks and lets them end. Covered by tests/native/platform/loop_test.cpp.
#pragma once

#include <chrono>

namespace zolk::platform::runtime {

inline constexpr std::chrono::milliseconds kInterruptCheckPeriod{100};

// Installs `check` for the calling thread while it lives (an outer one comes back after).
// `check` runs on this thread and returns true when the call is to give up; once it has, it
// is not asked again for this call: the call stays interrupted.
class InterruptCheck {
 public:
  explicit InterruptCheck(bool (*check)());
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;

  // Whether `check` said to give up.
  bool fired() const { return fired_; }

 private:
  friend bool interrupted();
  friend bool interruption_heard();
  bool (*check_)();
  bool fired_ = false;
  InterruptCheck* outer_;
};

// Whether the blocking call running on this thread is to give up: its check's answer, asked
// now. False when no check is installed; true from the first yes on.
bool interrupted();

// Whether the blocking call running on this thread has been told to give up, without asking
// its check again. False when no check is installed.
bool interruption_heard();

}  // namespace zolk::platform::runtime

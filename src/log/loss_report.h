// Internal to src/log: what the log writers could not write, told on standard error. The logger
// cannot log its own failure, and lines must not be lost in silence; but a report must never
// hold a writer (a terminal nobody reads would hang the program at the logger's drop) nor land
// in another file. Covered by tests/native/log/loss_report_test.cpp and, end to end, by
// tests/native/log/logger_test.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream_writer.h"

namespace zolk::log {

// Whether lines counted are known lost, or were being written when the exit's drain ended and
// may yet have landed.
enum class Certainty { Lost, InDoubt };

// Lines lost by every writer, added up per failure and told as one line per failure:
// "zolk: the log writer lost {n} line(s), not written to {failure}", or for lines in doubt
// "zolk: the log writer cannot tell whether {n} line(s) were written to {failure}". The first loss is told at
// once and later ones at most once a second, for the whole process (many short-lived loggers
// must not each report on their own); what is left is told as the process ends.
//
// A report is handed to the writer of the program's streams (platform/stream_writer.h) and never
// waited for. A report its queue has no room for is kept, its counts told by the next one; one
// that standard error refuses (its write fails, or descriptor 2 was closed as the library was
// loaded) or that the exit drops is told to a sink a program installed (platform/log_facade.h),
// where there is one. Thread-safe; the lock is never held while a report is handed over, so an
// `add` (or the logger's fork handler) never waits behind one.
class LossReport {
 public:
  // Where reports go: the text, and what to tell once its fate is known.
  using Out = void (*)(std::string text, platform::stream_writer::Done done);

  // The process's report, handed to the writer of standard error. Made before any code runs,
  // with no one-time guard that a fork could copy held, and never destroyed, as writers may
  // outlive every static object.
  static LossReport& process();

  constexpr explicit LossReport(Out out) : out_(out) {}

  // `failure` names the file and says what failed.
  void add(size_t lines, const std::string& failure, Certainty certainty = Certainty::Lost);
  // Tells what is counted when no report was made in the last second.
  void tell_if_due();
  // Tells what is counted, whatever the time: as the process ends.
  void tell_all();

  // Around fork(): the lock is held across it, and the child forgets the parent's counts, which
  // are the parent's to tell.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_after_fork();

 private:
  struct Count {
    std::string failure;
    Certainty certainty;
    size_t lines;
  };
  using Counts = std::vector<Count>;  // in first-seen order
  enum class When { Due, Now };  // once the last report is a second old, or whatever the time

  void tell(When when);
  void took(const Counts& told, const platform::stream_writer::Outcome& outcome, std::string_view text);
  static void add_count(Counts& counts, const Count& count);

  const Out out_;
  std::mutex mu_;
  Counts pending_;
  std::optional<std::chrono::steady_clock::time_point> told_at_;
};

}  // namespace zolk::log

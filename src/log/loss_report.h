// Internal to src/log: what the log writers could not write, told on standard error. The logger
// cannot log its own failure, and lines must not be lost in silence; but a report must never
// hold a writer (a pipe nobody reads would hang the program at the logger's drop) nor land in
// another file. Covered by tests/native/log/loss_report_test.cpp and, end to end, by
// tests/native/log/logger_test.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolk::log {

// Lines lost by every writer, added up per failure and told as one line per failure:
// "zolk: the log writer lost {n} line(s), not written to {failure}". The first loss is told at
// once and later ones at most once a second, for the whole process (many short-lived loggers
// must not each report on their own); what is left is told as the process ends.
//
// A report is one write that cannot wait (platform/stderr_note.h), whatever standard error is:
// a pipe, a FIFO, a terminal, a socket or a file. What it had no room for is told by the next
// report: counts not written carry, and a line cut short by a terminal or a socket that took
// only part of it is finished first. Where standard error takes nothing, or was closed as the
// library was loaded, a sink that a program installed (platform/log_facade.h) is told instead. Thread-safe; the lock is never held across the write, so
// an `add` (or the logger's fork handler) never waits behind a report. One report is made at a
// time: a call that finds one being written leaves what is counted to the next.
class LossReport {
 public:
  // The process's report, on standard error as it is at each report (platform::standard_error():
  // nowhere when descriptor 2 was not open as the library was loaded, as a file the program
  // opened later may have taken that number). Made before any code runs, with no one-time guard
  // that a fork could copy held, and never destroyed, as writers may outlive every static
  // object.
  static LossReport& process();

  // Reports to `fd` (not owned), or nowhere when it is negative; kStandardError for
  // platform::standard_error() as it is at each report.
  static constexpr int kStandardError = -2;
  constexpr explicit LossReport(int fd) : fd_(fd) {}

  // `failure` names the file and says what failed.
  void add(size_t lines, const std::string& failure);
  // Tells what is counted when no report was made in the last second.
  void tell_if_due();
  // Tells what is counted, as much as there is room for, whatever the time: as the process ends.
  // A report another thread is writing meanwhile is waited for, at most about 0.1 s.
  void tell_all();

  // Around fork(): the lock is held across it, and the child forgets the parent's counts, which
  // are the parent's to tell.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_after_fork();

 private:
  using Counts = std::vector<std::pair<std::string, size_t>>;  // failure, lines; in first-seen order
  // The text of one report, taken out of the counts under the lock.
  struct Report {
    std::string text;
    std::vector<size_t> line_ends;  // where each counted line ends in `text`
    Counts counts;                  // the counts it tells, line by line
    size_t unfinished = 0;          // bytes of `text` that finish a line cut short before
  };
  enum class When { Due, Now };  // once the last report is a second old, or whatever the time
  enum class Told { Some, Nothing, Busy };

  // Makes one report of as many counted failures as fit in one write of PIPE_BUF bytes: Some
  // when anything was written, Busy when another thread is making one.
  Told tell_once(When when);
  Report take_report();                          // with mu_ held
  void put_back(Report report, size_t written);  // with mu_ held
  static void add_count(Counts& counts, size_t lines, const std::string& failure);
  int fd() const;

  const int fd_;
  std::mutex mu_;
  Counts pending_;
  std::string unfinished_;  // the rest of a line a report wrote only part of
  bool telling_ = false;    // a report is being written, outside the lock
  std::optional<std::chrono::steady_clock::time_point> told_at_;
};

}  // namespace zolk::log

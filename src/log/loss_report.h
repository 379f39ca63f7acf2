// Internal to src/log: what the log writers could not write, told on standard error. The logger
// cannot log its own failure, and lines must not be lost in silence; but a report must never
// hold a writer (a pipe nobody reads would hang the program at the logger's drop) nor land in
// another file. Covered by tests/native/log/loss_report_test.cpp and, end to end, by
// tests/native/log/logger_test.cpp.
#pragma once

#include <sys/types.h>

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
// A report is one attempt that cannot wait: when the descriptor has no room for it, nothing is
// written and the counts carry to the next report. Thread-safe; the lock is held while a
// report is made, which never waits for I/O (another writer of the same pipe included).
class LossReport {
 public:
  // The process's report, on its private copy of the standard error it had when the library was
  // loaded, and nowhere when descriptor 2 was not open then: a file the program opened later
  // may have taken that number. Never destroyed, as writers may outlive every static object.
  static LossReport& process();

  // Reports to `fd` (not owned), or nowhere when it is negative.
  explicit LossReport(int fd);

  // `failure` names the file and says what failed.
  void add(size_t lines, const std::string& failure);
  // Tells what is counted when no report was made in the last second.
  void tell_if_due();
  // Tells what is counted, as much as there is room for, whatever the time: as the process ends.
  void tell_all();

  // Around fork(): the lock is held across it, and the child forgets the parent's counts, which
  // are the parent's to tell.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_after_fork();

 private:
  // Tells as many counted failures as fit in one write; false when nothing could be written.
  bool tell_once();

  const int fd_;
  const mode_t type_;  // fd_'s file type (S_IFIFO, S_IFSOCK, ...): how a report is written
  std::mutex mu_;
  std::vector<std::pair<std::string, size_t>> pending_;  // failure, lines; in first-seen order
  std::optional<std::chrono::steady_clock::time_point> told_at_;
};

}  // namespace zolk::log

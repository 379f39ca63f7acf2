// The writers' loss report (loss_report.h): the report's lines, taken out of the counts under
// the lock and handed over outside it, and what the writer of the streams could not take.
#include "log/loss_report.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "platform/log_facade.h"
#include "platform/stderr_note.h"

namespace zolk::log {
namespace {

using platform::stream_writer::Fate;
using platform::stream_writer::Outcome;

constexpr auto kReportInterval = std::chrono::seconds(1);

std::string report_line(const std::string& failure, Certainty certainty, size_t lines) {
  const std::string counted = std::to_string(lines) + (lines == 1 ? " line" : " lines");
  return platform::line_within_pipe_buf(certainty == Certainty::Lost
                                            ? "zolk: the log writer lost " + counted + ", not written to "
                                            : "zolk: the log writer cannot tell whether " + counted + (lines == 1 ? " was" : " were") + " written to ",
                                        failure);
}

// A report that standard error refuses is the sink's, when a program installed one: a loss is
// not kept back where it can be told. Each line goes as an error of "zolk::log", without its
// newline. Without one it goes nowhere: the facade would hand it to standard error again, which
// refused it, or is now another file the program put on the number.
void tell_the_sink(std::string_view text) {
  if (!platform::log_enabled()) return;
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1)
    platform::log_event(platform::LogLevel::Error, "zolk::log", text.substr(begin, end - begin));
}

void to_standard_error(std::string text, platform::stream_writer::Done done) {
  (void)platform::stream_writer::hand_over(STDERR_FILENO, std::move(text), std::move(done));
}

// Constant-initialised storage whose object is never destroyed.
template <class T>
union NeverDestroyed {
  template <class... Args>
  constexpr explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~NeverDestroyed() {}
  T value;
};

constinit NeverDestroyed<LossReport> g_process_report(&to_standard_error);

}  // namespace

LossReport& LossReport::process() { return g_process_report.value; }

void LossReport::add(size_t lines, const std::string& failure, Certainty certainty) {
  std::lock_guard lock(mu_);
  add_count(pending_, Count{failure, certainty, lines});
}

void LossReport::tell_if_due() { tell(When::Due); }

void LossReport::tell_all() { tell(When::Now); }

void LossReport::forget_after_fork() {
  pending_.clear();
  mu_.unlock();
}

void LossReport::add_count(Counts& counts, const Count& count) {
  auto same = std::find_if(counts.begin(), counts.end(), [&](const Count& c) {
    return c.failure == count.failure && c.certainty == count.certainty;
  });
  if (same != counts.end()) same->lines += count.lines;
  else counts.push_back(count);
}

void LossReport::tell(When when) {
  Counts told;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (when == When::Due && told_at_ && now - *told_at_ < kReportInterval) return;
    told.swap(pending_);
    told_at_ = now;
  }
  std::string text;
  for (const Count& count : told) text += report_line(count.failure, count.certainty, count.lines);
  out_(std::move(text), [this, told](std::string_view text, const Outcome& outcome) { took(told, outcome, text); });
}

// The counts of a report the queue had no room for go back ahead of those added meanwhile, for
// the next report; the lines of one standard error did not take go to the sink.
void LossReport::took(const Counts& told, const Outcome& outcome, std::string_view text) {
  if (outcome.fate == Fate::Written) return;
  if (outcome.fate == Fate::NoRoom) {
    std::lock_guard lock(mu_);
    Counts counts = told;
    for (const Count& count : pending_) add_count(counts, count);
    pending_ = std::move(counts);
    return;
  }
  // A line begun is the reader's; the sink gets the lines not begun.
  const size_t next_line = outcome.written == 0 ? 0 : text.find('\n', outcome.written - 1) + 1;
  if (next_line < text.size()) tell_the_sink(text.substr(next_line));
}

}  // namespace zolk::log

// The writers' loss report (loss_report.h): the report's lines, taken out of the counts under
// the lock and written outside it, and what a write had no room for put back.
#include "log/loss_report.h"

#include <limits.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "platform/log_facade.h"
#include "platform/stderr_note.h"

namespace zolk::log {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr int kBusyPauses = 100;  // at most ~0.1 s of an exit

std::string report_line(const std::string& failure, size_t lines) {
  return platform::line_within_pipe_buf(
      "zolk: the log writer lost " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + ", not written to ",
      failure);
}

// A report that standard error refuses (it takes nothing, or it was closed as the library was
// loaded) is the sink's, when a program installed one: a loss is not kept back where it can be
// told. Each line goes as an error of "zolk::log", without its newline.
size_t tell_the_sink(std::string_view text) {
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1)
    platform::log_event(platform::LogLevel::Error, "zolk::log", text.substr(begin, end - begin));
  return text.size();
}

}  // namespace

namespace {

// Constant-initialised storage whose object is never destroyed.
template <class T>
union NeverDestroyed {
  template <class... Args>
  constexpr explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~NeverDestroyed() {}
  T value;
};

constinit NeverDestroyed<LossReport> g_process_report(LossReport::kStandardError);

}  // namespace

LossReport& LossReport::process() { return g_process_report.value; }

int LossReport::fd() const { return fd_ == kStandardError ? platform::standard_error() : fd_; }

void LossReport::add(size_t lines, const std::string& failure) {
  if (fd() < 0 && !platform::log_enabled()) return;  // nowhere to tell it
  std::lock_guard lock(mu_);
  add_count(pending_, lines, failure);
}

void LossReport::tell_if_due() { (void)tell_once(When::Due); }

// Another thread's report under way is one write that never waits: it is let finish, for a
// bounded number of short pauses, so that the counts it leaves are told too, not dropped at exit.
void LossReport::tell_all() {
  for (int busy = 0; busy < kBusyPauses;) {
    Told told = tell_once(When::Now);
    if (told == Told::Nothing) return;
    if (told == Told::Busy) {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void LossReport::forget_after_fork() {
  pending_.clear();
  unfinished_.clear();
  telling_ = false;  // a report the parent was writing is the parent's
  mu_.unlock();
}

void LossReport::add_count(Counts& counts, size_t lines, const std::string& failure) {
  auto same = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == failure; });
  if (same != counts.end()) same->second += lines;
  else counts.emplace_back(failure, lines);
}

// The write happens outside the lock: a report on a slow standard error holds no `add`, and
// telling_ keeps a second report from interleaving with a line the first cut short.
LossReport::Told LossReport::tell_once(When when) {
  Report report;
  {
    std::lock_guard lock(mu_);
    if (telling_) return Told::Busy;
    if (pending_.empty() && unfinished_.empty()) return Told::Nothing;
    if (when == When::Due && told_at_ && std::chrono::steady_clock::now() - *told_at_ < kReportInterval)
      return Told::Nothing;
    report = take_report();
    telling_ = true;
  }
  size_t written = platform::write_without_waiting(fd(), report.text);
  if (written == 0 && report.unfinished == 0 && platform::log_enabled()) written = tell_the_sink(report.text);
  std::lock_guard lock(mu_);
  telling_ = false;
  put_back(std::move(report), written);
  if (written == 0) return Told::Nothing;
  told_at_ = std::chrono::steady_clock::now();
  return Told::Some;
}

// The rest of a line cut short first, then as many whole lines as fit in one write of PIPE_BUF
// bytes, which a pipe takes whole or not at all.
LossReport::Report LossReport::take_report() {
  Report report;
  report.text = std::exchange(unfinished_, {});
  report.unfinished = report.text.size();
  size_t taken = 0;
  for (; taken < pending_.size(); ++taken) {
    std::string line = report_line(pending_[taken].first, pending_[taken].second);
    if (report.text.size() + line.size() > PIPE_BUF) break;
    report.text += line;
    report.line_ends.push_back(report.text.size());
  }
  auto end = pending_.begin() + ptrdiff_t(taken);
  report.counts.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
  pending_.erase(pending_.begin(), end);
  return report;
}

// A line written in part is told: its rest goes out first next time. The counts of lines not
// begun go back ahead of those added meanwhile, merged with them.
void LossReport::put_back(Report report, size_t written) {
  size_t told = 0;
  if (written < report.unfinished) {
    unfinished_ = report.text.substr(written, report.unfinished - written);
  } else {
    while (told < report.line_ends.size() && report.line_ends[told] <= written) ++told;
    const size_t begun = told == 0 ? report.unfinished : report.line_ends[told - 1];
    if (told < report.line_ends.size() && written > begun) {
      unfinished_ = report.text.substr(written, report.line_ends[told] - written);
      ++told;
    }
  }
  Counts counts(std::make_move_iterator(report.counts.begin() + ptrdiff_t(told)),
                std::make_move_iterator(report.counts.end()));
  for (auto& [failure, lines] : pending_) add_count(counts, lines, failure);
  pending_ = std::move(counts);
}

}  // namespace zolk::log

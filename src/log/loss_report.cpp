// The writers' loss report (loss_report.h): the private copy of standard error made as the
// library is loaded, the report's lines and the one write that never waits.
#include "log/loss_report.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace zolk::log {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);

// A static initialiser, so made when the library is loaded (for the extension module, as it is
// imported), before any logger exists: descriptor 2 is then the standard error the process was
// given. Later it may be closed, or be a file of the program's own. Never closed.
const int kStandardErrorCopy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

mode_t file_type(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// One report line, its failure cut short (at a character boundary) when the line would not fit
// in one write of PIPE_BUF bytes: a path alone may be longer than that.
std::string report_line(const std::string& failure, size_t lines) {
  std::string line = "zolk: the log writer lost " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                     ", not written to ";
  constexpr std::string_view kCut = "...";
  if (line.size() + failure.size() + 1 <= PIPE_BUF) return line + failure + "\n";
  size_t keep = PIPE_BUF - line.size() - kCut.size() - 1;
  while (keep > 0 && (static_cast<unsigned char>(failure[keep]) & 0xC0) == 0x80) --keep;
  return line + failure.substr(0, keep) + std::string(kCut) + "\n";
}

// One attempt that cannot wait, true when anything was written (a part that went out is not
// sent again). poll() with no timeout says whether there is room: a regular file always polls
// writable and a write to it waits for no reader; a terminal polls writable while its output
// buffer has room. A socket may poll writable with less room than the text, so send() is told
// not to wait; a non-blocking pipe takes a write of at most PIPE_BUF bytes whole or fails with
// EAGAIN. A pipe whose reader has gone polls as an error and is not written, which would raise
// SIGPIPE.
bool write_polled(int fd, bool socket, std::string_view text) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(p.revents & POLLOUT)) return false;
  ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(fd, text.data(), text.size());
  return n > 0;
}

// A pipe's room, once poll() has seen it, can be taken by another writer of the pipe before the
// report's write, which would then wait for a reader. So a pipe is written through a
// description of its own, opened non-blocking for the report: setting O_NONBLOCK on a copy of
// the descriptor would change the shared description, and with it the program's own writes to
// standard error. A FIFO opened so fails while it has no reader; the counts then carry.
bool write_without_waiting(int fd, mode_t type, std::string_view text) {
  if (type != S_IFIFO) return write_polled(fd, type == S_IFSOCK, text);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return false;
  bool written = write_polled(own, false, text);
  ::close(own);
  return written;
}

}  // namespace

LossReport& LossReport::process() {
  static LossReport* report = new LossReport(kStandardErrorCopy);
  return *report;
}

LossReport::LossReport(int fd) : fd_(fd), type_(file_type(fd)) {}

void LossReport::add(size_t lines, const std::string& failure) {
  if (fd_ < 0) return;  // nowhere to tell it
  std::lock_guard lock(mu_);
  auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == failure; });
  if (same != pending_.end()) same->second += lines;
  else pending_.emplace_back(failure, lines);
}

void LossReport::tell_if_due() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (pending_.empty() || (told_at_ && now - *told_at_ < kReportInterval)) return;
  if (tell_once()) told_at_ = now;
}

void LossReport::tell_all() {
  std::lock_guard lock(mu_);
  while (!pending_.empty() && tell_once()) told_at_ = std::chrono::steady_clock::now();
}

void LossReport::forget_after_fork() {
  pending_.clear();
  mu_.unlock();
}

bool LossReport::tell_once() {
  std::string text;
  size_t told = 0;
  for (; told < pending_.size(); ++told) {
    std::string line = report_line(pending_[told].first, pending_[told].second);
    if (text.size() + line.size() > PIPE_BUF) break;
    text += line;
  }
  if (!write_without_waiting(fd_, type_, text)) return false;
  pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(told));
  return true;
}

}  // namespace zolk::log

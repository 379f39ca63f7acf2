// The write loop, the write that raises no SIGPIPE and the pipe's runs of whole lines of
// fd_io.h. Covered by tests/native/platform/fd_io_test.cpp.
#include "platform/fd_io.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace zolk::platform {
namespace {

// A reader leaving between the look and the write fails it with EPIPE and raises SIGPIPE in this
// thread, which ends a program that does not ignore it (`prog 2>&1 | head`). It is blocked
// around the write, and the one the write raised is taken before the thread's mask is restored.
// One already pending (blocked in this thread, raised by something else) is left pending: it is
// not ours to take.
class SigpipeHeldOff {
 public:
  SigpipeHeldOff() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeldOff() {
    const int err = errno;  // the write's, for its caller
    if (raised_ && !was_pending_) {
      const timespec now{};  // none raised (SIGPIPE ignored): returns at once
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
  }
  SigpipeHeldOff(const SigpipeHeldOff&) = delete;
  SigpipeHeldOff& operator=(const SigpipeHeldOff&) = delete;

  // Called with a failed write's errno.
  void note_failure(int err) { raised_ = raised_ || err == EPIPE; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::error_code write_all(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  std::error_code ec;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      break;
    }
    done += size_t(n);
  }
  if (written) *written = done;
  return ec;
}

ssize_t write_once(int fd, std::string_view data) {
  SigpipeHeldOff sigpipe;
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) sigpipe.note_failure(errno);
  return n;
}

size_t end_of_pipe_run(std::string_view text, size_t from, size_t most) {
  if (text.size() - from <= most) return text.size();
  const size_t last_break = text.rfind('\n', from + most - 1);
  if (last_break != std::string_view::npos && last_break >= from) return last_break + 1;
  const size_t line_end = text.find('\n', from + most);
  return line_end == std::string_view::npos ? text.size() : line_end + 1;
}

}  // namespace zolk::platform

// The write loop and the write that never waits of fd_io.h. Covered by
// tests/native/platform/fd_io_test.cpp and stderr_note_test.cpp.
#include "platform/fd_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.h"

namespace zolk::platform {
namespace {

// A pseudo-terminal that polls writable has room for at least 256 bytes (its buffers are
// counted in steps of 256), and a piece takes at most twice its size there (a newline becomes
// two bytes on a terminal that adds carriage returns): so such a piece never waits.
constexpr size_t kTerminalPiece = 128;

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
    if (raised_ && !was_pending_) {
      const timespec now{};  // none raised (SIGPIPE ignored): returns at once
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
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

mode_t file_type(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

ssize_t write_retrying_eintr(int fd, std::string_view data) {
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  return n;
}

// Whether a write would not wait now: there is room, or the write fails at once (a pipe whose
// reader has gone polls as an error, a terminal hung up as a hang-up).
bool polls_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP));
}

// For a file that cannot be told not to wait: pieces of at most `piece` bytes, each once the
// file polls writable.
ssize_t write_in_polled_pieces(int fd, std::string_view data, size_t piece, SigpipeHeldOff& sigpipe) {
  size_t done = 0;
  while (done < data.size() && polls_writable(fd)) {
    ssize_t n = write_retrying_eintr(fd, data.substr(done, std::min(piece, data.size() - done)));
    if (n < 0) {
      sigpipe.note_failure(errno);
      if (done > 0) break;
      return -1;
    }
    done += size_t(n);
  }
  if (done == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ssize_t(done);
}

// A pipe or a character device: as it is when its description never waits; otherwise with
// RWF_NOWAIT where the kernel has it for the file (pipes, most devices); a terminal, or a FIFO
// opened by its path, in polled pieces.
ssize_t write_nowait(int fd, std::string_view data, mode_t type) {
  SigpipeHeldOff sigpipe;
  iovec piece{const_cast<char*>(data.data()), data.size()};
  const int flags = ::fcntl(fd, F_GETFL);
  const bool never_waits = flags != -1 && (flags & O_NONBLOCK);
  ssize_t n;
  do n = never_waits ? ::write(fd, data.data(), data.size()) : ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
  while (n < 0 && errno == EINTR);
  if (n >= 0 || errno != EOPNOTSUPP) {
    if (n < 0) sigpipe.note_failure(errno);
    return n;
  }
  return write_in_polled_pieces(fd, data, type == S_IFIFO ? PIPE_BUF : kTerminalPiece, sigpipe);
}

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

ssize_t write_now(int fd, std::string_view data) {
  if (data.empty()) return 0;
  switch (const mode_t type = file_type(fd)) {
    case S_IFREG:
    case S_IFBLK: return write_retrying_eintr(fd, data);
    case S_IFSOCK: {
      ssize_t n;
      do n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      return n;
    }
    case S_IFIFO:
    case S_IFCHR: return write_nowait(fd, data, type);
    case 0: return -1;  // fstat's errno: a descriptor no longer open
    default: errno = EINVAL; return -1;  // a directory
  }
}

}  // namespace zolk::platform

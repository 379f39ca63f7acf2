// Notes on standard error (stderr_note.h): whether descriptor 2 was open as the library was
// loaded, and the one write that never waits, chosen by the kind of file it is.
#include "platform/stderr_note.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace zolk::platform {
namespace {

// A static initialiser, so run when the library is loaded (for the extension module, as it is
// imported): descriptor 2 is then the standard error the process was given. Only whether it was
// open is kept, no copy of it: a copy kept for life was closed by a program's clean-up and its
// number taken by the program's next file, which the notes then went into, and a daemon forked
// later held its caller's standard error open through it (#54). False until it runs, for a
// static initialiser of another file that reports.
const bool kOpenAtLoad = ::fcntl(STDERR_FILENO, F_GETFD) >= 0;

// A write to a pipe or terminal opens a description of its own for the moment of the write
// (below). A fork from another thread in that moment would copy it into the child, and a child
// that never execs (a daemon) would hold standard error open through it for its life (#54). So
// a fork waits for the writes under way to close theirs, and a write that finds a fork under way
// waits for it to end before it opens one; both waits are short, as no write waits for a reader.
// The forking thread's own writes (from another fork handler) pass: they end before its fork.
std::atomic<int> g_own_descriptions{0};  // writes holding one, or about to open one
std::atomic<bool> g_forking{false};
thread_local bool t_forking = false;

void before_fork() {
  t_forking = true;
  g_forking = true;
  while (g_own_descriptions != 0) std::this_thread::yield();
}

void after_fork_in_parent() {
  g_forking = false;
  t_forking = false;
}

// Writes counted as the fork began were other threads', which the child does not have.
void after_fork_in_child() {
  g_own_descriptions = 0;
  after_fork_in_parent();
}

// A static initialiser: installed as the library is loaded.
[[maybe_unused]] const int kForkHandlers =
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

// Held by a write for as long as it has a description of its own open.
class NoForkMeanwhile {
 public:
  NoForkMeanwhile() : counted_(!t_forking) {
    while (counted_) {
      ++g_own_descriptions;
      if (!g_forking) return;
      --g_own_descriptions;
      while (g_forking) std::this_thread::yield();
    }
  }
  ~NoForkMeanwhile() {
    if (counted_) --g_own_descriptions;
  }
  NoForkMeanwhile(const NoForkMeanwhile&) = delete;
  NoForkMeanwhile& operator=(const NoForkMeanwhile&) = delete;

 private:
  const bool counted_;
};

mode_t file_type(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

size_t written(ssize_t n) { return n > 0 ? size_t(n) : 0; }

// A pipe whose reader has gone polls as an error (a hung-up terminal as a hang-up): writing to
// it would raise SIGPIPE, or fail.
bool lost_its_reader(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// A reader that leaves between the look above and the write fails the write with EPIPE and
// raises SIGPIPE in this thread, which ends a native program that does not ignore it (#54):
// `prog 2>&1 | head`. It is blocked around the write, and the one the write raised is taken
// before the thread's mask is restored. One already pending before the write (blocked in this
// thread, raised by something else) is left pending: it is not ours to take.
ssize_t write_raising_no_sigpipe(int fd, std::string_view text) {
  sigset_t pipe, pending, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    const timespec now{};  // none raised (SIGPIPE ignored): returns at once
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

// Setting O_NONBLOCK on a copy of the descriptor would change the shared description, and with
// it the program's own writes to standard error; so the note opens a description of its own.
// Its room, seen by poll(), could be taken by another writer before the write: only a write
// that cannot wait is safe. A FIFO opened so fails while it has no reader.
size_t write_through_own_description(int fd, std::string_view text) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  NoForkMeanwhile no_fork;
  int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return 0;
  ssize_t n = -1;
  if (!lost_its_reader(own)) n = write_raising_no_sigpipe(own, text);
  ::close(own);
  return written(n);
}

size_t send_without_waiting(int fd, std::string_view text) {
  ssize_t n;
  do n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return written(n);
}

// A regular file never waits for a reader, and a description of its own would not share the
// program's offset.
size_t write_to_file(int fd, std::string_view text) {
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  return written(n);
}

}  // namespace

int standard_error() { return kOpenAtLoad ? STDERR_FILENO : -1; }

size_t write_without_waiting(int fd, std::string_view text) {
  if (fd < 0 || text.empty()) return 0;
  switch (file_type(fd)) {
    case S_IFREG:
    case S_IFBLK: return write_to_file(fd, text);
    case S_IFSOCK: return send_without_waiting(fd, text);
    case S_IFIFO:
    case S_IFCHR: return write_through_own_description(fd, text);
    default: return 0;  // a directory, or a descriptor no longer open
  }
}

std::string line_within_pipe_buf(std::string_view head, std::string_view text) {
  constexpr std::string_view kCut = "...";
  std::string line(head);
  if (line.size() + text.size() + 1 <= PIPE_BUF) {
    line.append(text);
  } else {
    size_t keep = PIPE_BUF - line.size() - kCut.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    line.append(text.substr(0, keep)).append(kCut);
  }
  return line += '\n';
}

void note_on_standard_error(std::string_view head, std::string_view text) {
  (void)write_without_waiting(standard_error(), line_within_pipe_buf(head, text));
}

}  // namespace zolk::platform

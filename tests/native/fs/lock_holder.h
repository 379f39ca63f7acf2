// Another process holding a file's advisory lock (flock), as a second program sharing the file
// would. Used by tests/native/fs/append_test.cpp and tests/native/log/logger_test.cpp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zolk::test {

// A forked child that opens `file` (created when missing), takes its lock and holds it until
// release(), the holder's end, or `longest` has passed: a test run against code that waits for
// the lock without a limit then fails instead of hanging. The child only makes system calls
// (async-signal-safe), as a child forked from a process with threads must.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& file, std::chrono::milliseconds longest) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      close_both(ready);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);  // its copy would keep the hold pipe open after release()
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      pollfd until_released{hold[0], POLLIN, 0};
      (void)::poll(&until_released, 1, int(longest.count()));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_ = hold[1];
    pollfd answer{ready[0], POLLIN, 0};
    char held = 'n';
    if (pid_ > 0 && ::poll(&answer, 1, 10000) == 1) (void)!::read(ready[0], &held, 1);
    ::close(ready[0]);
    held_ = held == 'y';
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child took the lock.
  bool held() const { return held_; }

  // Ends the child, which gives the lock back as it goes; returns once it has ended.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return;
    for (int tries = 0; ::waitpid(pid_, nullptr, WNOHANG) == 0; ++tries) {
      if (tries == 1000) ::kill(pid_, SIGKILL);  // after about 10 s
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  static void close_both(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace zolk::test

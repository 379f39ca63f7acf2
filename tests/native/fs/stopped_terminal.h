// A terminal whose output is stopped (Ctrl-S), named by its path: a write to it waits for room
// that never comes, and poll never says it has some. Used by tests/native/fs/
// taken_descriptor_test.cpp and tests/native/log/logger_test.cpp.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

namespace zolk::test {

// A pseudo-terminal, stopped for as long as this lives; nothing ever reads what reaches it. The
// stop outlasts the descriptor that set it: only the pair's other side (the master, held here)
// keeps the terminal.
class StoppedTerminal {
 public:
  StoppedTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0)
      return;
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && ::tcflow(terminal, TCOOFF) == 0) path_ = name;
    if (terminal >= 0) ::close(terminal);
  }
  ~StoppedTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  StoppedTerminal(const StoppedTerminal&) = delete;
  StoppedTerminal& operator=(const StoppedTerminal&) = delete;

  // The terminal's path (/dev/pts/N); empty when it could not be made and stopped.
  const std::filesystem::path& path() const { return path_; }

 private:
  int master_ = -1;
  std::filesystem::path path_;
};

}  // namespace zolk::test

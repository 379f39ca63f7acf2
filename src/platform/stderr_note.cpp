// Notes on standard error (stderr_note.h): whether descriptor 2 was open as the library was
// loaded, and the note's one write that never waits (fd_io.h).
#include "platform/stderr_note.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "platform/fd_io.h"

namespace zolk::platform {
namespace {

// A static initialiser, so run when the library is loaded (for the extension module, as it is
// imported): descriptor 2 is then the standard error the process was given. Only whether it was
// open is kept, no copy of it: a copy kept for life was closed by a program's clean-up and its
// number taken by the program's next file, which the notes then went into, and a daemon forked
// later held its caller's standard error open through it (#54). False until it runs, for a
// static initialiser of another file that reports.
const bool kOpenAtLoad = ::fcntl(STDERR_FILENO, F_GETFD) >= 0;

size_t written(ssize_t n) { return n > 0 ? size_t(n) : 0; }

}  // namespace

int standard_error() { return kOpenAtLoad ? STDERR_FILENO : -1; }

size_t write_without_waiting(int fd, std::string_view text) {
  if (fd < 0) return 0;
  return written(write_now(fd, text));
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

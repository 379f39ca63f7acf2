// The waits of waiting_io.h.
#include "fs/waiting_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.h"
#include "platform/fd_io.h"
#include "platform/runtime/interrupt.h"

namespace zolk::fs::waiting_io {
namespace {

// Waits until `fd` is ready for `events` (or reports an error or a hang-up, which the next read
// or write then tells), in slices that let the interruption check be heard.
std::error_code wait_until_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    if (platform::runtime::interrupted()) return std::make_error_code(std::errc::interrupted);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return std::make_error_code(std::errc::timed_out);
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, platform::runtime::kInterruptCheckPeriod);
    pollfd p = {fd, events, 0};
    int ready = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return errno_code(errno);
  }
}

bool would_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// wait_until_ready, then the look, however the wait ended: a number the program took meanwhile
// is left alone after a time-out or an interruption (by the caller's unlock and close) as it is
// after room (by the write).
std::error_code wait_then_look(int fd, FileId id, short events, Deadline deadline) {
  const std::error_code waited = wait_until_ready(fd, events, deadline);
  if (!still_open_on(fd, id)) return errno_code(EBADF);
  return waited;
}

}  // namespace

FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<FileId> file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_id(st);
}

bool still_open_on(int fd, FileId id) { return file_id(fd) == id; }

std::error_code write_all_by(int fd, FileId id, std::string_view data, Deadline deadline, size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = platform::write_once(fd, data.substr(written));
    if (n >= 0) {
      written += size_t(n);
    } else if (would_wait(errno)) {
      if (std::error_code ec = wait_then_look(fd, id, POLLOUT, deadline)) return ec;
    } else if (errno != EINTR) {
      return errno_code(errno);
    }
  }
  return {};
}

std::error_code read_all_by(int fd, FileId id, std::string& out, Deadline deadline) {
  char buf[65536];
  for (;;) {
    if (std::error_code ec = wait_then_look(fd, id, POLLIN, deadline)) return ec;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n > 0) out.append(buf, size_t(n));
    else if (!would_wait(errno) && errno != EINTR) return errno_code(errno);
  }
}

}  // namespace zolk::fs::waiting_io

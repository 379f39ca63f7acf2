// The write loop of fd_io.h. Covered by tests/native/platform/fd_io_test.cpp.
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace zolk::platform {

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

}  // namespace zolk::platform

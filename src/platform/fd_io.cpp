// The write loop of fd_io.h. Covered by tests/native/platform/fd_io_test.cpp.
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace zolk::platform {

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace zolk::platform

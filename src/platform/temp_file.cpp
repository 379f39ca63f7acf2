// Unique temporary names and their exclusive creation (temp_file.h).
#include "platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/random.h"

namespace zolk::platform {

std::string unique_temp_name(std::string_view name) {
  char unique[64];
  std::snprintf(unique, sizeof unique, ".tmp_%ld_%ld_%016llx_", long(::getpid()), long(::gettid()),
                static_cast<unsigned long long>(random_u64()));
  return std::string(unique).append(name);
}

int create_unique_temp(const std::filesystem::path& dir, std::string_view name, std::filesystem::path& path,
                       mode_t mode) {
  // A forked child starts with its parent's generator state, and a crashed writer may have left
  // a file under a reused process id: O_EXCL refuses such a name and a fresh draw follows.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = dir / unique_temp_name(name);
    if (path.native().find('\0') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace zolk::platform

// Unique temporary names, their exclusive creation, and the rename that replaces nothing
// (temp_file.h).
#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/random.h"

namespace zolk::platform {
namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest name `dir` may hold: 255 bytes on most file systems, whose names a prefix of ~38
// bytes would otherwise push past it for a target named near the limit.
size_t name_max_of(const std::filesystem::path& dir) {
  long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? size_t(max) : size_t(NAME_MAX);
}

}  // namespace

std::string unique_temp_name(std::string_view name, size_t name_max) {
  char unique[64];
  std::snprintf(unique, sizeof unique, ".tmp_%ld_%ld_%016llx_", long(::getpid()), long(::gettid()),
                static_cast<unsigned long long>(unpredictable_u64()));
  std::string temp(unique);
  const size_t room = name_max > temp.size() ? name_max - temp.size() : 0;
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
    name = name.substr(0, cut);
  }
  return temp.append(name);
}

int create_unique_temp(const std::filesystem::path& dir, std::string_view name, std::filesystem::path& path,
                       mode_t mode) {
  if (dir.native().find('\0') != std::string::npos || name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const size_t name_max = name_max_of(dir);
  // A crashed writer may have left a file under a reused process id: O_EXCL refuses such a name
  // and a fresh draw follows.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = dir / unique_temp_name(name, name_max);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace zolk::platform

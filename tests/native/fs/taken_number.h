// A program that closes the descriptors it did not open (a daemon's clean-up) while the library
// waits on one of them, and gets the number again for a file of its own. Used by
// tests/native/fs/taken_descriptor_test.cpp and tests/native/log/logger_test.cpp.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

namespace zolk::test {

// A descriptor of this process open on `path`, other than `except`; -1 when there is none.
inline int descriptor_on(const std::filesystem::path& path, int except) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd != except && std::filesystem::read_symlink(entry.path(), ec) == path) return fd;
  }
  return -1;
}

// Waits up to 5 s for the library to open a descriptor on `path` (other than `except`), lets it
// wait there a while, then puts the file `own()` opens on that number (dup2, which closes the
// library's descriptor) and closes the descriptor `own()` gave. Returns the number, the
// program's now; -1 when no descriptor came or `own()` failed.
inline int take_number(const std::filesystem::path& path, int except, const std::function<int()>& own) {
  int fd = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       fd < 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fd = descriptor_on(path, except);
  }
  if (fd < 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the library is waiting
  const int mine = own();
  if (mine < 0) return -1;
  const bool taken = ::dup2(mine, fd) == fd;
  ::close(mine);
  return taken ? fd : -1;
}

}  // namespace zolk::test

// Helpers shared by the native tests: a fresh directory per test, the process's thread count,
// which the library's writers and loops add to, and whether ThreadSanitizer is watching.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zolk::test {

// ThreadSanitizer slows every access by an order of magnitude or more: stress tests give it a
// smaller fixed amount of work.
#ifdef __SANITIZE_THREAD__
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// An empty directory under the system's temporary directory, named after the prefix, the
// process and the running test, so that parallel test processes never share one.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              (prefix + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zolk::test

// Helpers shared by the native tests: a fresh directory per test (removed with the test's scope
// where the test owns it), the threads started since a point of the test, which the library's
// writers and loops add to, and whether ThreadSanitizer is watching.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace zolk::test {

// ThreadSanitizer slows every access by an order of magnitude or more: stress tests give it a
// smaller fixed amount of work.
#ifdef __SANITIZE_THREAD__
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// An empty directory under the system's temporary directory, named after the prefix, the
// process and the running test, so that parallel test processes never share one. The caller
// removes it (a fixture's TearDown); a test body holds a TestDir instead.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              (prefix + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A fresh_test_dir removed, with all it holds, when it goes out of scope: also when an ASSERT
// leaves the test early.
class TestDir {
 public:
  explicit TestDir(const std::string& prefix) : path_(fresh_test_dir(prefix)) {}
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The ids of this process's threads, as the kernel lists them.
inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
  return ids;
}

// The threads started since this was made that are still listed. The kernel wakes a joiner
// before it removes the thread that ended, so a thread stays listed for a moment after its
// join returns: settled_count(n) reads the list again until the count is n, for up to two
// seconds, and returns the last count read, so that a thread that really stays fails the
// comparison after the deadline. Threads listed when this was made are left out: one that a
// join had just ended then does not count when it goes.
class NewThreads {
 public:
  size_t settled_count(size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      size_t count = count_now();
      if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  size_t count_now() const {
    size_t count = 0;
    for (const std::string& id : thread_ids()) count += before_.count(id) == 0 ? 1 : 0;
    return count;
  }

  const std::set<std::string> before_ = thread_ids();
};

}  // namespace zolk::test

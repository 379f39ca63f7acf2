// Identifier form and uniqueness (across threads, and processes forked with glibc's fork handlers
// and without them), draws at the exit of a program that uses OpenSSL (in an exit handler after
// OpenSSL's clean-up, in threads that end during it), and the range of the sampling draw.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "child_test.h"
#include "platform/random.h"
#include "platform/temp_file.h"
#include "support.h"

namespace zolk::platform {
namespace {

TEST(Random, UuidsAreVersion4LowerCaseAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {  // several refills of the per-thread entropy block
    std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Random, ThreadsDrawDifferentIdentifiers) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = uuid_v4(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// A forked child must not replay the identifiers its parent has buffered but not yet drawn,
// whether it was made by glibc's fork(), which runs the fork handlers, or by the bare system call,
// which runs none (as a program's own clone does). Each child writes the first identifier it
// draws to a pipe; the parent draws its next one after each fork.
struct ForkKind {
  const char* name;
  pid_t (*fork)();
};
const ForkKind kForkKinds[] = {
    {"fork()", [] { return ::fork(); }},
    {"the fork system call", [] { return pid_t(::syscall(SYS_fork)); }},
};
constexpr int kChildrenPerKind = 1500;

TEST(Random, ForkedProcessesDrawDifferentIdentifiers) {
  std::set<UuidBytes> seen;
  for (const ForkKind& kind : kForkKinds) {
    SCOPED_TRACE(kind.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (int i = 0; i < kChildrenPerKind; ++i) {
      const pid_t child = kind.fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const UuidBytes id = uuid_v4_bytes();
        ::_exit(::write(fds[1], id.data(), id.size()) == ssize_t(id.size()) ? 0 : 1);
      }
      ASSERT_TRUE(seen.insert(uuid_v4_bytes()).second) << "child " << i;
      pollfd written{fds[0], POLLIN, 0};
      UuidBytes from_child;
      ASSERT_EQ(::poll(&written, 1, 10000), 1) << "child " << i;
      ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), ssize_t(from_child.size()));
      ASSERT_TRUE(seen.insert(from_child).second) << "child " << i;
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);  // the child leaves right after its write
      ASSERT_TRUE(test::exited_cleanly(status)) << "child " << i;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// OpenSSL cleans up in an exit handler of its own, registered as a program first uses it. Two
// programs that use it and exit, run as children (each run: a process of its own):
// - An exit handler registered before OpenSSL was first used runs after that clean-up (exit
//   handlers run in reverse order): a temporary file or an identifier made there drew from a
//   generator already torn down, and the process crashed.
// - Threads that drew a temporary name and an identifier end while the clean-up runs, as a
//   program's daemon threads end during its exit: each carried OpenSSL's per-thread state, which
//   its end freed while the clean-up freed what that state points to (SIGSEGV, or SIGABRT on a
//   double free, in most runs). A handler of OpenSSL's own clean-up lets them go, one a
//   microsecond after the other.
constexpr const char* kOpenSSLUserDirVariable = "ZOLK_RANDOM_OPENSSL_USER_DIR";
constexpr int kLateIds = 300;  // more than one per-thread block: a refill is drawn in the handler
constexpr int kEndingThreads = 64;

// Starts OpenSSL as a program's first use of it does, its clean-up registered as an exit handler.
void use_openssl() {
  unsigned char byte;
  if (RAND_bytes(&byte, 1) != 1) std::abort();
}

void make_a_temp_file_and_ids() {
  std::filesystem::path made;
  const int fd = create_unique_temp(std::getenv(kOpenSSLUserDirVariable), "late.txt", made, 0600);
  std::set<std::string> ids;
  for (int i = 0; i < kLateIds; ++i) ids.insert(uuid_v4());
  if (fd < 0 || ids.size() != kLateIds) ::_exit(3);
  ::close(fd);
}

std::atomic<bool> g_threads_may_end{false};

TEST(RandomOpenSSLUser, DISABLED_DrawsInAnExitHandlerAfterOpenSSLsCleanUp) {
  if (!std::getenv(kOpenSSLUserDirVariable)) GTEST_SKIP() << "run by Random.DrawsAsOpenSSLCleansUpAtExit";
  ASSERT_EQ(std::atexit(&make_a_temp_file_and_ids), 0);
  use_openssl();
}

TEST(RandomOpenSSLUser, DISABLED_ThreadsThatDrewEndDuringOpenSSLsCleanUp) {
  if (!std::getenv(kOpenSSLUserDirVariable)) GTEST_SKIP() << "run by Random.DrawsAsOpenSSLCleansUpAtExit";
  use_openssl();
  ASSERT_EQ(OPENSSL_atexit([] { g_threads_may_end = true; }), 1);
  static std::atomic<int> drawn{0};
  for (int i = 0; i < kEndingThreads; ++i)
    std::thread([i] {
      (void)unique_temp_name("t");
      (void)uuid_v4();
      ++drawn;
      while (!g_threads_may_end) std::this_thread::yield();
      for (auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(i); std::chrono::steady_clock::now() < end;) {
      }
    }).detach();
  while (drawn < kEndingThreads) std::this_thread::yield();
}

TEST(Random, DrawsAsOpenSSLCleansUpAtExit) {
  const struct {
    const char* child;
    int runs;
  } kCases[] = {
      {"RandomOpenSSLUser.DISABLED_DrawsInAnExitHandlerAfterOpenSSLsCleanUp", 1},
      {"RandomOpenSSLUser.DISABLED_ThreadsThatDrewEndDuringOpenSSLsCleanUp", 10},
  };
  for (const auto& c : kCases) {
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(std::string(c.child) + ", run " + std::to_string(run));
      test::TestDir dir("zolk_random_openssl_");
      const int status = test::ChildTest(c.child, {std::string(kOpenSSLUserDirVariable) + "=" + dir.path().string()})
                             .wait(std::chrono::seconds(20));
      ASSERT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
    }
  }
}

TEST(Random, UnitDrawStaysInHalfOpenRange) {
  double lo = 1, hi = 0, sum = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    sum += u;
  }
  EXPECT_LT(lo, 0.001);
  EXPECT_GT(hi, 0.999);
  EXPECT_NEAR(sum / n, 0.5, 0.01);
}

}  // namespace
}  // namespace zolk::platform

// ops::read_regular_file on a path that another thread keeps swapping between a regular file
// and a socket: what is opened after the kind check may not be what was checked, and is read or
// refused, never a failure. Its other cases (pipes, devices, the size bound):
// tests/native/config/manager_test.cpp and tests/python/test_runtime.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os_error.h"
#include "fs/file_system.h"
#include "support.h"

namespace zolk::fs {
namespace {

namespace stdfs = std::filesystem;

// Keeps exchanging two names in one step each, so that both are always there, until it goes.
class NameSwapper {
 public:
  NameSwapper(const stdfs::path& a, const stdfs::path& b)
      : thread_([this, a, b] {
          while (!stop_) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) failed_ = true;
            ++swaps_;
          }
        }) {}
  ~NameSwapper() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }
  int swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_ = false, failed_ = false;
  std::atomic<int> swaps_ = 0;
  std::thread thread_;
};

TEST(ReadRegularFileTest, APathSwappedForASocketIsRefusedNeverAFailure) {
  test::TestDir dir("zolk_read_regular_");
  const stdfs::path path = dir.path() / "settings.yaml", socket_path = dir.path() / "socket";
  const std::string text = "k: v\n";
  std::ofstream(path) << text;
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Readers on several threads, so that some run on another core than the swapper's, until
  // kRaced reads had an exchange while they ran (a loaded machine may leave the swapper waiting
  // for a while) and each kind was read often enough. The deadline is far past what that takes.
  constexpr int kReaders = 4, kRaced = test::kUnderThreadSanitizer ? 200 : 2000, kEachKind = 100;
  std::atomic<int> raced = 0, whole = 0, refused_count = 0;
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  {
    NameSwapper swapper(path, socket_path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto read_until_done = [&] {
      while (raced < kRaced || whole < kEachKind || refused_count < kEachKind) {
        if (std::chrono::steady_clock::now() > deadline) return fail("deadline passed");
        std::string out;
        ops::Refusal refused;
        int swaps_before = swapper.swaps();
        std::error_code ec = ops::read_regular_file(path, 1 << 20, out, refused);
        if (swapper.swaps() != swaps_before) ++raced;
        if (ec) return fail(os_error_text(ec));
        if (refused == ops::Refusal::None && out == text) ++whole;
        else if (refused == ops::Refusal::NotRegular && out.empty()) ++refused_count;
        else return fail("read \"" + out + "\", refused " + std::to_string(int(refused)));
      }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(read_until_done);
    for (auto& t : readers) t.join();
    EXPECT_FALSE(swapper.failed());
  }
  ::close(sock);
  EXPECT_EQ(failures, std::vector<std::string>{}) << raced << " raced reads, " << whole << " whole, " << refused_count
                                                  << " refused";
}

}  // namespace
}  // namespace zolk::fs

// Two processes appending to one file through FileSystem::append_text, one of them under a
// file-size limit that cuts its writes short: its cut-back of a short write must never take
// the other's lines with it; a short write that cannot be cut back is said to stay written; and
// an append waiting for a lock another process holds, which gives up at its limit or when told
// to. The single-process cases: tests/python/test_fs.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "child_test.h"
#include "fs/file_system.h"
#include "fs/lock_holder.h"
#include "platform/runtime/interrupt.h"
#include "support.h"

namespace zolk::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFileVariable = "ZOLK_APPEND_CHILD_FILE";
constexpr int kWholeLines = 20000;   // one line per append
constexpr int kLimitedChunks = 5000;  // kChunkLines lines per append
constexpr int kChunkLines = 32;
constexpr rlim_t kLimitBytes = 16 << 10;

const char* file_to_append() { return std::getenv(kFileVariable); }

// Appends kWholeLines lines "A0000000", one at a time.
TEST(AppendChild, DISABLED_AppendsLines) {
  const char* file = file_to_append();
  if (!file) GTEST_SKIP() << "run by TwoAppendersTest";
  FileSystem fs(stdfs::path(file).parent_path());
  char line[16];
  for (int i = 0; i < kWholeLines; ++i) {
    std::snprintf(line, sizeof line, "A%07d\n", i);
    ASSERT_TRUE(fs.append_text(file, line).ok());
  }
}

// Appends chunks of kChunkLines lines "B0000000-00" under a file-size limit, moving the file
// aside (to "<file>.<n>") once it reaches the limit, so that its writes keep being cut short:
// every chunk that meets the limit is written in part and cut back.
TEST(AppendChild, DISABLED_AppendsChunksUnderAFileSizeLimit) {
  const char* file = file_to_append();
  if (!file) GTEST_SKIP() << "run by TwoAppendersTest";
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then stops short, or fails with EFBIG
  const rlimit limit = {kLimitBytes, kLimitBytes};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  FileSystem fs(stdfs::path(file).parent_path());
  int moved = 0;
  char line[16];
  for (int i = 0; i < kLimitedChunks; ++i) {
    std::error_code ec;
    if (uintmax_t size = stdfs::file_size(file, ec); !ec && size >= kLimitBytes) stdfs::rename(file, std::string(file) + "." + std::to_string(moved++));
    std::string chunk;
    for (int j = 0; j < kChunkLines; ++j) {
      std::snprintf(line, sizeof line, "B%07d-%02d\n", i, j);
      chunk += line;
    }
    (void)fs.append_text(file, chunk);  // a chunk cut short is gone whole
  }
}

TEST(TwoAppendersTest, ACutBackNeverTakesTheOtherAppendersLines) {
  test::TestDir dir("zolk_append_");
  const std::string env = std::string(kFileVariable) + "=" + (dir.path() / "shared.log").string();
  {
    test::ChildTest whole("AppendChild.DISABLED_AppendsLines", {env});
    test::ChildTest limited("AppendChild.DISABLED_AppendsChunksUnderAFileSizeLimit", {env});
    ASSERT_TRUE(test::exited_cleanly(whole.wait(60s)));
    ASSERT_TRUE(test::exited_cleanly(limited.wait(60s)));
  }

  // Every line is whole, and each of the unlimited appender's lines is there once.
  const std::regex whole_line("A(\\d{7})"), chunk_line("B\\d{7}-\\d{2}");
  std::set<int> seen;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, m, whole_line)) EXPECT_TRUE(seen.insert(std::stoi(m[1].str())).second) << line;
      else EXPECT_TRUE(std::regex_match(line, chunk_line)) << "torn: " << line;
    }
  }
  EXPECT_EQ(seen.size(), size_t(kWholeLines));
}

std::string content_of(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three lines in one append under a file-size limit of 8 bytes: the write takes the first line
// and part of the second, then fails.
constexpr std::string_view kThreeLines = "one..\ntwo..\nthree\n";
constexpr rlim_t kTakesEightBytes = 8;

TEST(AppendChild, DISABLED_AppendsPastAFileSizeLimit) {
  const char* file = file_to_append();
  if (!file) GTEST_SKIP() << "run by AppendCutBackTest";
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit = {kTakesEightBytes, kTakesEightBytes};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  FileSystem fs(stdfs::path(file).parent_path());
  FileSystem::LinesAppended done;
  ASSERT_FALSE(fs.append_lines(file, kThreeLines, 3s, done).ok());
  EXPECT_EQ(done.kept, content_of(file).size());
}

// Sets or clears the append-only mark (chattr +a): such a file takes appends and refuses a cut.
bool mark_append_only(const stdfs::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

// A write cut short whose cut-back the file refuses leaves its bytes in the file, and says so
// (`kept`): a logger counts the lines they hold as written, not lost. Old code said nothing
// stayed, and the loss report named lines that were in the file.
TEST(AppendCutBackTest, AShortWriteThatCannotBeCutBackIsSaidToStayWritten) {
  test::TestDir dir("zolk_append_cut_");
  const stdfs::path file = dir.path() / "append-only.log";
  std::ofstream(file).close();
  if (!mark_append_only(file, true)) GTEST_SKIP() << "no append-only mark here (it needs CAP_LINUX_IMMUTABLE)";
  int child = -1;
  {
    test::ChildTest limited("AppendChild.DISABLED_AppendsPastAFileSizeLimit",
                            {std::string(kFileVariable) + "=" + file.string()});
    child = limited.wait(30s);
  }
  ASSERT_TRUE(mark_append_only(file, false));
  EXPECT_TRUE(test::exited_cleanly(child));
  EXPECT_EQ(content_of(file), kThreeLines.substr(0, kTakesEightBytes));
}

// When the interruption check below starts saying yes.
std::chrono::steady_clock::time_point g_give_up_at;

TEST(AppendLockTest, ALockHeldByAnotherProcessIsWaitedForWithALimit) {
  test::TestDir dir("zolk_append_lock_");
  const stdfs::path file = dir.path() / "held.log";
  std::ofstream(file) << "kept\n";
  FileSystem fs(dir.path());
  test::LockHolder holder(file, 20s);
  ASSERT_TRUE(holder.held());

  auto start = std::chrono::steady_clock::now();
  Status timed_out = fs.append_text(file, "lost\n", 300ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().display(),
            "append_text lock failed: \"" + file.string() + "\" is locked by another writer; gave up after 300 ms");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  // A wait the calling thread is told to give up (Ctrl-C from Python) ends at its next retry.
  g_give_up_at = std::chrono::steady_clock::now() + 100ms;
  start = std::chrono::steady_clock::now();
  {
    platform::runtime::InterruptCheck check(+[] { return std::chrono::steady_clock::now() >= g_give_up_at; });
    Status interrupted = fs.append_text(file, "lost\n");
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().display(), "append_text lock failed: interrupted");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  holder.release();
  EXPECT_TRUE(fs.append_text(file, "written\n").ok());
  EXPECT_EQ(content_of(file), "kept\nwritten\n");
}

}  // namespace
}  // namespace zolk::fs

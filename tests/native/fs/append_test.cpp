// Processes appending to one file through FileSystem::append_text, one of them under a
// file-size limit that cuts its writes short: its cut-back of a short write must never take
// another's lines with it, and is made also in a file the others rotated meanwhile; a short write
// that cannot be cut back is said to stay written; and an append waiting for a lock another
// process holds, which gives up at its limit or when told to. The single-process cases:
// tests/python/test_fs.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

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

// Chunk `i` of a writer tagged `tag`: `lines` lines "<tag><i:7 digits>-<line:3 digits>".
std::string chunk_of(char tag, int i, int lines) {
  std::string chunk;
  char line[16];
  for (int j = 0; j < lines; ++j) {
    std::snprintf(line, sizeof line, "%c%07d-%03d\n", tag, i, j);
    chunk += line;
  }
  return chunk;
}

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

// Appends chunks of kChunkLines lines "B0000000-000" under a file-size limit, moving the file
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
  for (int i = 0; i < kLimitedChunks; ++i) {
    std::error_code ec;
    if (uintmax_t size = stdfs::file_size(file, ec); !ec && size >= kLimitBytes) stdfs::rename(file, std::string(file) + "." + std::to_string(moved++));
    (void)fs.append_text(file, chunk_of('B', i, kChunkLines));  // a chunk cut short is gone whole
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
  const std::regex whole_line("A(\\d{7})"), chunk_line("B\\d{7}-\\d{3}");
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

// A log shared by processes that rotate it: each renames the file to "<file>.<tag><n>" before an
// append once it has reached kRotateBytes, as a logger rotates its log, without the file's lock,
// whatever another process is appending. One of them appends under a file-size limit a little
// past that size, in chunks longer than the margin: its appends to a file due for rotation are
// cut short while the others rename that file.
constexpr const char* kTagVariable = "ZOLK_APPEND_CHILD_TAG";
constexpr off_t kRotateBytes = 64 << 10;
constexpr rlim_t kLimitPastRotation = kRotateBytes + (2 << 10);
constexpr int kRotatingChunks = 6000;
constexpr int kLimitedChunkLines = 300;  // 3,900 bytes

// Appends `chunks` chunks of `lines` lines tagged `tag`, each after the rotation; returns how
// many appends failed.
int append_rotating(const char* file, char tag, int chunks, int lines) {
  FileSystem fs(stdfs::path(file).parent_path());
  int rotated = 0, failed = 0;
  for (int i = 0; i < chunks; ++i) {
    struct stat st;
    if (::lstat(file, &st) == 0 && st.st_size >= kRotateBytes)
      (void)::rename(file, (std::string(file) + "." + tag + std::to_string(rotated++)).c_str());
    if (!fs.append_text(file, chunk_of(tag, i, lines)).ok()) ++failed;
  }
  return failed;
}

TEST(AppendChild, DISABLED_AppendsRotatingTheFile) {
  const char* file = file_to_append();
  const char* tag = std::getenv(kTagVariable);
  if (!file || !tag) GTEST_SKIP() << "run by RotatedAppendTest";
  EXPECT_EQ(append_rotating(file, tag[0], kRotatingChunks, kChunkLines), 0);
}

TEST(AppendChild, DISABLED_AppendsRotatingTheFileUnderAFileSizeLimit) {
  const char* file = file_to_append();
  if (!file) GTEST_SKIP() << "run by RotatedAppendTest";
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit = {kLimitPastRotation, kLimitPastRotation};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_GT(append_rotating(file, 'L', kRotatingChunks, kLimitedChunkLines), 0) << "the limit was never met";
}

// The tag, chunk and line of a whole line "<tag><chunk:7 digits>-<line:3 digits>"; nothing for
// any other text, a line cut short among them.
std::optional<std::tuple<char, int, int>> parse_line(const std::string& line) {
  auto digits = [&](size_t from, size_t count) {
    return std::all_of(line.begin() + ptrdiff_t(from), line.begin() + ptrdiff_t(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (line.size() != 12 || line[8] != '-' || !digits(1, 7) || !digits(9, 3)) return std::nullopt;
  return std::tuple(line[0], std::stoi(line.substr(1, 7)), std::stoi(line.substr(9, 3)));
}

// A short write cut back only while the path still named its file left its head in a file that
// another process rotated between the write and that look, at the file's end or joined by a line
// appended after it: 16 to 84 such files of some 200 to 460 per run (#70).
TEST(RotatedAppendTest, EveryFileEndsInAWholeLineAndNoCutTakesAnotherAppendersLines) {
  test::TestDir dir("zolk_append_rotated_");
  const std::string env = std::string(kFileVariable) + "=" + (dir.path() / "shared.log").string();
  const std::string rotating = "AppendChild.DISABLED_AppendsRotatingTheFile";
  {
    test::ChildTest a(rotating, {env, std::string(kTagVariable) + "=A"});
    test::ChildTest b(rotating, {env, std::string(kTagVariable) + "=B"});
    test::ChildTest c(rotating, {env, std::string(kTagVariable) + "=C"});
    test::ChildTest limited("AppendChild.DISABLED_AppendsRotatingTheFileUnderAFileSizeLimit", {env});
    for (test::ChildTest* child : {&a, &b, &c, &limited}) ASSERT_TRUE(test::exited_cleanly(child->wait(60s)));
  }

  // Every file, the live one and each rotated one, holds whole lines only; each line of the
  // appenders without a limit is there once.
  int files = 0, torn = 0;
  std::map<char, std::vector<int>> seen;  // how often each line of A, B and C is there
  for (char tag : {'A', 'B', 'C'}) seen[tag].assign(kRotatingChunks * kChunkLines, 0);
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    ++files;
    const std::string content = content_of(entry.path());
    bool whole = content.empty() || content.back() == '\n';
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      const auto parsed = parse_line(line);
      whole = whole && parsed;
      if (!parsed) continue;
      const auto [tag, chunk, number] = *parsed;
      if (auto counts = seen.find(tag); counts != seen.end()) ++counts->second.at(size_t(chunk * kChunkLines + number));
    }
    if (!whole) ++torn;
  }
  EXPECT_EQ(torn, 0) << "files with a line cut short, of " << files;
  for (const auto& [tag, counts] : seen)
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), kRotatingChunks * kChunkLines) << tag;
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

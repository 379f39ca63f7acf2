// The logger end to end: what reaches the file and the console, level filter, sampling,
// rotation (never of a link), the outputs switched off, a file that cannot take a batch or that
// another process holds locked, a pipe as the log file (nobody reading, a reader that leaves, a
// slow one), and the writer's life: it drains when the last copy goes and when the process
// leaves main, leaves no thread behind, starts afresh in a forked child (and in its own forked
// child), and works in a logger made before main.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fs/lock_holder.h"
#include "fs/stopped_terminal.h"
#include "fs/taken_number.h"
#include "log/logger.h"
#include "log_capture.h"
#include "platform/log_facade.h"
#include "platform/random.h"
#include "platform/stream_writer.h"
#include "child_test.h"
#include "support.h"

namespace zolk::log {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> read_lines(const stdfs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a text line, without its quotes: one with no quote inside.
std::string message_of(const std::string& line) {
  const size_t from = line.find(" - \"") + 4;
  return line.substr(from, line.find('"', from) - from);
}

// The settings of a logger that writes its file only, as a child process's loggers do.
LogConfig file_only() {
  LogConfig config;
  config.console_enabled = false;
  return config;
}

// The logs directory of a logger whose project root is `dir`, made.
stdfs::path made_logs_dir(const stdfs::path& dir) {
  stdfs::path logs = dir / ".qrn" / "logs";
  stdfs::create_directories(logs);
  return logs;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::fresh_test_dir("zolk_logger_");
    logs_ = root_ / ".qrn" / "logs";
    config_ = file_only();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Logger make() const { return Logger(config_, fs::FileSystem(root_)); }
  // Logs through a logger that is dropped at once: its writer drains before this returns.
  void log_all(const std::vector<std::pair<LogLevel, std::string>>& entries, std::string_view message = "m") {
    Logger logger = make();
    for (const auto& [level, target] : entries) (void)logger.log_message(level, target, message);
  }
  std::vector<std::string> lines() const { return read_lines(logs_ / "qrn.log"); }
  std::set<std::string> log_files() const {
    std::set<std::string> names;
    if (stdfs::exists(logs_))
      for (const auto& e : stdfs::directory_iterator(logs_)) names.insert(e.path().filename().string());
    return names;
  }

  stdfs::path root_, logs_;
  LogConfig config_;
};

TEST_F(LoggerTest, LinesReachTheFileInOrder) {
  {
    Logger logger = make();
    Logger copy = logger;  // copies share the queue and the writer
    (void)logger.log_message(LogLevel::Info, "ZOLK.Lifecycle", "kind=Startup module=- phase=-");
    (void)copy.log_message(LogLevel::Error, "ZOLK.Runtime", "second");
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // The timestamp is the time of the call; the rest is fixed.
  EXPECT_EQ(got[0].substr(got[0].find(' ')),
            " [INFO] ZOLK.Lifecycle event=ZOLK.Lifecycle - \"kind=Startup module=- phase=-\" "
            "ctx={ event=\"ZOLK.Lifecycle\" }");
  EXPECT_EQ(got[1].substr(got[1].find(' ')),
            " [ERROR] ZOLK.Runtime event=ZOLK.Runtime - \"second\" ctx={ event=\"ZOLK.Runtime\" }");
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  long long stamp = std::stoll(got[0]);
  EXPECT_LE(std::llabs(stamp - now_s.count()), 5);
  EXPECT_EQ(got[0].substr(got[0].find(' ') - 5, 5).front(), '.');

  config_.json_format = true;
  log_all({{LogLevel::Warn, "t"}}, "a\"b\nc");
  auto json = lines().back();
  EXPECT_EQ(json.substr(0, json.find("\"timestamp\":")),
            R"({"event":"t","level":"WARN","message":"\"a\\\"b\\nc\"","target":"t",)");
}

TEST_F(LoggerTest, LevelFilter) {
  config_.level = LogLevel::Warn;
  log_all({{LogLevel::Debug, "d"}, {LogLevel::Info, "i"}, {LogLevel::Warn, "w"}, {LogLevel::Error, "e"}});
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" [WARN] w "), std::string::npos);
  EXPECT_NE(got[1].find(" [ERROR] e "), std::string::npos);
}

TEST_F(LoggerTest, Sampling) {
  auto count = [&](const std::string& target) {
    auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find("] " + target + " event=") != std::string::npos; });
  };
  std::vector<std::pair<LogLevel, std::string>> entries;
  for (const char* target : {"error", "cache_miss", "ZOLK.Lifecycle", "anything"})
    for (int i = 0; i < 100; ++i) entries.emplace_back(LogLevel::Info, target);
  // Targets with a rate of their own keep it whatever the default: out of n messages, the
  // kept count lies within about six standard deviations of rate * n.
  const std::vector<std::tuple<std::string, int, double>> fixed = {
      {"warning", 2000, 0.8}, {"api_request", 2000, 0.5}, {"database_query", 2000, 0.1}, {"cache_hit", 10000, 0.05}};
  for (const auto& [target, n, rate] : fixed)
    for (int i = 0; i < n; ++i) entries.emplace_back(LogLevel::Info, target);

  config_.sampling_default = 0.0f;
  log_all(entries);
  EXPECT_EQ(count("error"), 100);
  EXPECT_EQ(count("cache_miss"), 100);
  EXPECT_EQ(count("ZOLK.Lifecycle"), 0);
  EXPECT_EQ(count("anything"), 0);
  for (const auto& [target, n, rate] : fixed) {
    double mean = n * rate, spread = 6 * std::sqrt(n * rate * (1 - rate));
    EXPECT_NEAR(double(count(target)), mean, spread) << target;
  }

  stdfs::remove_all(logs_);
  config_.sampling_default = 1.0f;
  log_all(entries);
  EXPECT_EQ(count("anything"), 100);
  EXPECT_EQ(count("ZOLK.Lifecycle"), 100);

  stdfs::remove_all(logs_);
  config_.sampling_default = 0.5f;
  entries.clear();
  for (int i = 0; i < 2000; ++i) entries.emplace_back(LogLevel::Info, "anything");
  log_all(entries);
  EXPECT_GT(count("anything"), 850);
  EXPECT_LT(count("anything"), 1150);
}

TEST_F(LoggerTest, RotationMovesAFullFileAsideAndKeepsItsLines) {
  stdfs::create_directories(logs_);
  std::ofstream(logs_ / "qrn.log") << std::string(149, 'x') << '\n';
  config_.max_bytes = 100;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  log_all({{LogLevel::Info, "t"}});
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();

  auto files = log_files();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(lines().size(), 1u);
  std::string rotated = *std::find_if(files.begin(), files.end(), [](auto& n) { return n != "qrn.log"; });
  ASSERT_EQ(rotated.rfind("qrn.log.", 0), 0u);
  long long ms = std::stoll(rotated.substr(8));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(read_lines(logs_ / rotated), std::vector<std::string>{std::string(149, 'x')});
}

TEST_F(LoggerTest, RotationPicksAFreeNameWhenTheRotatedNameIsTaken) {
  // Every name the rotation could pick in the next few seconds is taken already.
  stdfs::create_directories(logs_);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long ms = now - 5; ms < now + 3000; ++ms) std::ofstream(logs_ / ("qrn.log." + std::to_string(ms))) << "old\n";
  std::ofstream(logs_ / "qrn.log") << std::string(200, 'y') << '\n';
  config_.max_bytes = 100;
  log_all({{LogLevel::Info, "t"}});

  size_t old = 0, moved = 0;
  for (const std::string& name : log_files()) {
    if (name == "qrn.log") continue;
    auto content = read_lines(logs_ / name);
    if (content == std::vector<std::string>{"old"}) ++old;
    else if (content == std::vector<std::string>{std::string(200, 'y')}) {
      ++moved;
      EXPECT_EQ(name.substr(name.size() - 2), ".1");
    }
  }
  EXPECT_EQ(old, 3005u);
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LoggerTest, RotationAcrossFlushesKeepsEveryLine) {
  config_.max_bytes = 20000;  // each batch of 1,000 lines is far larger
  {
    Logger logger = make();
    for (int batch = 0; batch < 3; ++batch) {
      for (int i = 0; i < 1000; ++i) (void)logger.log_message(LogLevel::Info, "t", std::to_string(batch * 1000 + i));
      // Let this batch reach the disk before the next, so that each flush sees a full file.
      size_t on_disk = 0;
      for (auto deadline = std::chrono::steady_clock::now() + 5s;
           on_disk < size_t(batch + 1) * 1000 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
        on_disk = 0;
        for (const std::string& name : log_files()) on_disk += read_lines(logs_ / name).size();
      }
      ASSERT_EQ(on_disk, size_t(batch + 1) * 1000);
    }
  }
  EXPECT_EQ(log_files().size(), 3u);
  std::set<int> seen;
  for (const std::string& name : log_files())
    for (const std::string& line : read_lines(logs_ / name)) {
      auto q = line.find(" - \"");
      seen.insert(std::stoi(line.substr(q + 4)));
    }
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_EQ(*seen.rbegin(), 2999);
}

TEST_F(LoggerTest, RotationRules) {
  const std::vector<std::tuple<std::string, uint64_t, bool>> cases = {
      {"size", 100, true}, {"SIZE", 100, true}, {"Size", 100, true},
      {"daily", 100, false}, {"", 100, false}, {"size", 0, false},
  };
  for (const auto& [rule, max_bytes, rotates] : cases) {
    stdfs::remove_all(logs_);
    stdfs::create_directories(logs_);
    std::ofstream(logs_ / "qrn.log") << std::string(150, 'z');
    config_.rotate_when = rule;
    config_.max_bytes = max_bytes;
    log_all({{LogLevel::Info, "t"}});
    EXPECT_EQ(log_files().size(), rotates ? 2u : 1u) << "rule '" << rule << "', max_bytes " << max_bytes;
  }
}

TEST_F(LoggerTest, RotatedNameFollowsTheFileName) {
  // The file's own name and the epoch milliseconds, beside the file; a name that is not
  // UTF-8 text is rotated under qrn.log.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"app.log", "app.log."}, {"sub/app.log", "app.log."}, {"\xff.log", "qrn.log."}};
  for (const auto& [file_name, rotated_prefix] : cases) {
    stdfs::remove_all(logs_);
    const stdfs::path file = logs_ / file_name;
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(150, 'o') << '\n';
    config_.file_name = file_name;
    config_.max_bytes = 100;
    log_all({{LogLevel::Info, "t"}});

    std::vector<std::string> others;
    for (const auto& e : stdfs::directory_iterator(file.parent_path()))
      if (e.path() != file && e.is_regular_file()) others.push_back(e.path().filename().string());
    ASSERT_EQ(others.size(), 1u) << file_name;
    const std::string& rotated = others.front();
    EXPECT_EQ(rotated.substr(0, rotated_prefix.size()), rotated_prefix) << file_name;
    EXPECT_EQ(rotated.find_first_not_of("0123456789", rotated_prefix.size()), std::string::npos) << rotated;
    EXPECT_EQ(read_lines(file.parent_path() / rotated), std::vector<std::string>{std::string(150, 'o')});
    EXPECT_EQ(read_lines(file).size(), 1u) << file_name;
  }
}

TEST_F(LoggerTest, ALinkAsTheLogFileIsNeverRotated) {
  // The size was read through the link and the link renamed: with /dev/stdout as the log file,
  // the system's link moved aside and a regular file took its name (#54). The file the link leads
  // to is not named directly either: it stays where it is, and takes the line.
  stdfs::create_directories(logs_);
  const stdfs::path target = root_ / "elsewhere.log";
  std::ofstream(target) << std::string(149, 'x') << '\n';
  stdfs::create_symlink(target, logs_ / "qrn.log");
  config_.max_bytes = 100;
  log_all({{LogLevel::Info, "t"}});

  EXPECT_EQ(log_files(), std::set<std::string>{"qrn.log"});
  EXPECT_TRUE(stdfs::is_symlink(logs_ / "qrn.log"));
  EXPECT_EQ(stdfs::read_symlink(logs_ / "qrn.log"), target);
  auto got = read_lines(target);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(149, 'x'));
}

TEST_F(LoggerTest, AnEmptyFileNameNeverMovesTheLogsDirectory) {
  stdfs::create_directories(logs_);
  std::ofstream(logs_ / "keep") << std::string(500, 'k');
  config_.file_name = "";
  config_.max_bytes = 1;
  log_all({{LogLevel::Info, "t"}});
  EXPECT_EQ(log_files(), std::set<std::string>{"keep"});
}

TEST_F(LoggerTest, ANameHoldingNulRotatesNothing) {
  // The system would see "keep.log" and rotate that file; the append refuses the name.
  stdfs::create_directories(logs_);
  std::ofstream(logs_ / "keep.log") << std::string(500, 'k');
  config_.file_name = std::string("keep.log\0.x", 10);
  config_.max_bytes = 1;
  log_all({{LogLevel::Info, "t"}});
  EXPECT_EQ(log_files(), std::set<std::string>{"keep.log"});
}

// Console lines go to the process-wide facade, where the test captures them.
TEST_F(LoggerTest, FileOffWritesConsoleLinesAndCreatesNoDirectory) {
  std::vector<std::string> console;  // as "target level text"
  {
    test::LogCapture log;
    config_.file_enabled = false;
    config_.console_enabled = true;
    log_all({{LogLevel::Info, "one"}, {LogLevel::Warn, "two"}});
    config_.json_format = true;
    log_all({{LogLevel::Error, "three"}});
    config_.console_enabled = false;
    log_all({{LogLevel::Error, "four"}});  // both off: drained, written nowhere
    for (const test::LoggedLine& line : log.lines())
      console.push_back(line.target + " " + std::to_string(int(line.level)) + " " + line.text);
  }

  EXPECT_FALSE(stdfs::exists(root_ / ".qrn"));
  ASSERT_EQ(console.size(), 3u);
  const std::string prefix = "zolk::log " + std::to_string(int(platform::LogLevel::Info)) + " ";
  auto after_stamp = [&](const std::string& s) { return s.substr(s.find(' ', prefix.size())); };
  EXPECT_EQ(after_stamp(console[0]), " [INFO] one event=one - \"m\" ctx={ event=\"one\" }");
  EXPECT_EQ(after_stamp(console[1]), " [WARN] two event=two - \"m\" ctx={ event=\"two\" }");
  EXPECT_EQ(console[2].substr(0, console[2].find("\"timestamp\"")),
            prefix + R"({"event":"three","level":"ERROR","message":"\"m\"","target":"three",)");
}

TEST_F(LoggerTest, AFullQueueWakesTheWriterAtOnce) {
  Logger logger = make();
  auto wait_for_lines = [&](size_t n) {
    auto start = std::chrono::steady_clock::now();
    while (lines().size() < n && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(2ms);
    return std::chrono::steady_clock::now() - start;
  };
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 1000; ++i) (void)logger.log_message(LogLevel::Info, "t", "m");
  // The interval flush is 500 ms after the writer started; the 1,000th entry comes first.
  EXPECT_LT(wait_for_lines(1000), 400ms);
  for (int i = 0; i < 999; ++i) (void)logger.log_message(LogLevel::Info, "t", "m");
  auto waited = wait_for_lines(1999);
  EXPECT_EQ(lines().size(), 1999u);
  EXPECT_LT(waited, 1500ms);  // by the interval flush
}

TEST_F(LoggerTest, DroppedLoggersLeaveNoThread) {
  test::NewThreads threads;
  {
    std::vector<Logger> loggers;
    for (int i = 0; i < 50; ++i) loggers.push_back(make());
    std::vector<Logger> copies = loggers;
    EXPECT_EQ(threads.settled_count(50), 50u);
  }
  EXPECT_EQ(threads.settled_count(0), 0u);
}

// What a child process is given to finish its work before it counts as hung.
constexpr auto kChildLimit = 60s;

std::string variable(const char* name, const stdfs::path& value) { return std::string(name) + "=" + value.string(); }

// Runs a child test with its standard error to `stderr_path`: its wait status and the whole
// seconds it took.
std::pair<int, long> run_reporting_child(const std::string& test, const std::vector<std::string>& env,
                                         const stdfs::path& stderr_path) {
  auto start = std::chrono::steady_clock::now();
  int status = test::ChildTest(test, env, {.file = stderr_path}).wait(kChildLimit);
  return {status, long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count())};
}
std::pair<int, long> run_reporting_child(const std::string& test, const std::string& env, const stdfs::path& stderr_path) {
  return run_reporting_child(test, std::vector<std::string>{env}, stderr_path);
}

// The loss reports on a child's standard error (gtest's own lines are left out), each of which
// must name `where` (or one of `wheres`): how many there were and how many lines they told lost.
// The lines told lost, and those told in doubt (being written when the exit's drain ended).
struct ToldLosses {
  size_t reports = 0, lines = 0, in_doubt = 0;
};
ToldLosses read_loss_reports(const stdfs::path& stderr_path, const std::set<std::string>& wheres) {
  const std::regex lost("zolk: the log writer lost (\\d+) lines?, not written to (.*)");
  const std::regex doubted("zolk: the log writer cannot tell whether (\\d+) lines? (?:was|were) written to (.*)");
  ToldLosses told;
  std::smatch m;
  for (const std::string& line : read_lines(stderr_path)) {
    if (line.rfind("zolk: ", 0) != 0) continue;
    const bool is_lost = std::regex_match(line, m, lost);
    if (!(is_lost || std::regex_match(line, m, doubted)) || !wheres.count(m[2].str())) {
      ADD_FAILURE() << "not a report on " << *wheres.begin() << (wheres.size() > 1 ? " or the like" : "") << ": " << line;
      continue;
    }
    (is_lost ? told.lines : told.in_doubt) += std::stoul(m[1].str());
    ++told.reports;
  }
  return told;
}
ToldLosses read_loss_reports(const stdfs::path& stderr_path, const std::string& where) {
  return read_loss_reports(stderr_path, std::set<std::string>{where});
}

// A child process (this test binary again) logs 10,000 entries through a logger it never
// drops and returns from main at once; every entry must be in the file.
constexpr const char* kChildDirVariable = "ZOLK_LOGGER_EXIT_CHILD_DIR";

TEST(LoggerExitChild, DISABLED_LogsThenLeavesMain) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.EveryEntryIsWrittenWhenMainReturns";
  LogConfig config = file_only();
  static Logger* kept = new Logger(config, fs::FileSystem(dir));  // alive until the process ends
  for (int i = 0; i < 10000; ++i) (void)kept->log_message(LogLevel::Info, "t", std::to_string(i));
}

TEST_F(LoggerTest, EveryEntryIsWrittenWhenMainReturns) {
  int status = test::ChildTest("LoggerExitChild.DISABLED_LogsThenLeavesMain", {variable(kChildDirVariable, root_)})
                   .wait(kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  auto got = lines();
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_NE(got.back().find(" - \"9999\" "), std::string::npos);
}

// A child process whose exit handler, registered before its logger was made, logs as the
// process ends: it runs after the writers have written their last batch and ended, as a static
// object's destructor does.
constexpr const char* kLateChildDirVariable = "ZOLK_LOGGER_LATE_CHILD_DIR";

TEST(LoggerExitChild, DISABLED_LogsAfterTheWritersEnded) {
  const char* dir = std::getenv(kLateChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AnEntryLoggedAfterTheWritersEndedIsWritten";
  static Logger* kept = nullptr;
  std::atexit([] {
    for (int i = 0; i < 3; ++i) (void)kept->log_message(LogLevel::Info, "t", "late " + std::to_string(i));
  });
  LogConfig config = file_only();
  kept = new Logger(config, fs::FileSystem(dir));  // alive until the process ends
  (void)kept->log_message(LogLevel::Info, "t", "early");
}

TEST_F(LoggerTest, AnEntryLoggedAfterTheWritersEndedIsWritten) {
  // Such an entry was queued for a writer that had ended, and lost with nothing told.
  int status =
      test::ChildTest("LoggerExitChild.DISABLED_LogsAfterTheWritersEnded", {variable(kLateChildDirVariable, root_)})
          .wait(kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  std::vector<std::string> messages;  // the quoted message of each line
  for (const std::string& line : lines()) {
    const size_t from = line.find(" - ") + 3;
    messages.push_back(line.substr(from, line.find(" ctx=") - from));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"\"early\"", "\"late 0\"", "\"late 1\"", "\"late 2\""}));
}

// A logger made by a static object's constructor before `main`, ahead of the library's own static
// objects (priority 101 runs before every constructor of the default priority, the library's
// among them), when kEarlyChildDirVariable names a project root: it logs one entry.
constexpr const char* kEarlyChildDirVariable = "ZOLK_LOGGER_EARLY_CHILD_DIR";

struct LogsBeforeMain {
  LogsBeforeMain() {
    const char* dir = std::getenv(kEarlyChildDirVariable);
    if (!dir) return;
    static Logger* kept = new Logger(file_only(), fs::FileSystem(dir));  // alive until the process ends
    (void)kept->log_message(LogLevel::Info, "t", "before main");
  }
};
LogsBeforeMain g_logs_before_main __attribute__((init_priority(101)));

TEST(LoggerEarlyChild, DISABLED_LeavesMain) {
  if (!std::getenv(kEarlyChildDirVariable)) GTEST_SKIP() << "run by LoggerTest.ALoggerMadeBeforeTheLibrarysObjectsWritesItsEntry";
}

// The process's list of live writers and its table of held pipes were made as the library's own
// static objects were: a logger made before them used them unmade, and the program died of
// SIGSEGV before `main`.
TEST_F(LoggerTest, ALoggerMadeBeforeTheLibrarysObjectsWritesItsEntry) {
  const int status =
      test::ChildTest("LoggerEarlyChild.DISABLED_LeavesMain", {variable(kEarlyChildDirVariable, root_)}).wait(kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" - \"before main\" "), std::string::npos) << got[0];
}

// A child process logs 30,000 entries of one length under a 64 KiB file-size limit, which
// the file reaches part-way through a batch.
constexpr const char* kLimitedChildDirVariable = "ZOLK_LOGGER_LIMITED_CHILD_DIR";
constexpr int kLimitedEntries = 30000;

TEST(LoggerLimitedChild, DISABLED_LogsPastTheFileSizeLimit) {
  const char* dir = std::getenv(kLimitedChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.ABatchTheFileCannotTakeIsLostWholeAndReported";
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  const rlimit limit = {64 << 10, 64 << 10};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  LogConfig config = file_only();
  Logger logger(config, fs::FileSystem(dir));
  char message[16];
  for (int i = 0; i < kLimitedEntries; ++i) {
    std::snprintf(message, sizeof message, "%06d", i);
    (void)logger.log_message(LogLevel::Info, "t", message);
    // Paces the entries so that many batches fail; how they fall is not what is checked.
    if (i % 1000 == 999) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(LoggerTest, ABatchTheFileCannotTakeIsLostWholeAndReported) {
  const stdfs::path stderr_path = root_ / "stderr.txt";
  auto [status, seconds] = run_reporting_child("LoggerLimitedChild.DISABLED_LogsPastTheFileSizeLimit",
                                               variable(kLimitedChildDirVariable, root_), stderr_path);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;

  // The file holds whole entries only, each once.
  std::ifstream file(logs_ / "qrn.log", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const std::regex entry(R"re(\d+\.\d{3}Z \[INFO\] t event=t - "(\d{6})" ctx=\{ event="t" \})re");
  std::set<std::string> written;
  std::smatch m;
  for (const std::string& line : lines()) {
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_TRUE(written.insert(m[1].str()).second) << line;
  }

  // Standard error tells every line lost, with the failure, at most once a second (and once
  // more as the process ends).
  const std::string where = "\"" + (logs_ / "qrn.log").string() + "\": append_text write failed: File too large (os error 27)";
  ToldLosses told = read_loss_reports(stderr_path, where);
  EXPECT_GT(told.reports, 0u);
  EXPECT_LE(told.reports, size_t(2 + seconds));
  EXPECT_EQ(written.size() + told.lines, size_t(kLimitedEntries));
}

// A child process makes kLosingLoggers loggers one after another, each writing kLosingEntries
// entries to a log file that is a directory, so every batch is lost. With kOwnFileVariable
// set, it first opens a data file of its own, which takes descriptor 2 when standard error was
// closed at its start, and writes one line to it.
constexpr const char* kLosingChildDirVariable = "ZOLK_LOGGER_LOSING_CHILD_DIR";
constexpr const char* kOwnFileVariable = "ZOLK_LOGGER_OWN_FILE";
constexpr int kLosingLoggers = 200;
constexpr int kLosingEntries = 5;
constexpr std::string_view kOwnData = "the program's own data\n";

TEST(LoggerLosingChild, DISABLED_EveryLoggerLosesItsLines) {
  const char* dir = std::getenv(kLosingChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by the LoggerTest.*Report* tests";
  if (const char* own = std::getenv(kOwnFileVariable)) {
    int fd = ::open(own, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_EQ(fd, 2) << "standard error was not closed at the start";
    ASSERT_EQ(::write(fd, kOwnData.data(), kOwnData.size()), ssize_t(kOwnData.size()));
  }
  stdfs::create_directories(stdfs::path(dir) / ".qrn" / "logs" / "qrn.log");
  LogConfig config = file_only();
  for (int i = 0; i < kLosingLoggers; ++i) {
    Logger logger(config, fs::FileSystem(dir));
    for (int j = 0; j < kLosingEntries; ++j) (void)logger.log_message(LogLevel::Info, "t", "m");
  }
}

TEST_F(LoggerTest, LossReportsComeAtMostOnceASecondForTheWholeProcess) {
  const stdfs::path stderr_path = root_ / "stderr.txt";
  auto [status, seconds] = run_reporting_child("LoggerLosingChild.DISABLED_EveryLoggerLosesItsLines",
                                               variable(kLosingChildDirVariable, root_), stderr_path);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  // The first loss at once, then at most one a second, and what is left as the process ends:
  // each of the 200 writers reporting its own loss is what this catches.
  const std::string where = "\"" + (logs_ / "qrn.log").string() + "\": append_text open failed: Is a directory (os error 21)";
  ToldLosses told = read_loss_reports(stderr_path, where);
  EXPECT_LE(told.reports, size_t(2 + seconds));
  EXPECT_EQ(told.lines, size_t(kLosingLoggers * kLosingEntries));
}

TEST_F(LoggerTest, ALossReportNeverWaitsForRoomOnStandardError) {
  // Standard error is a pipe nobody reads, already full when the child starts: a report that
  // waited for room would hold the writer, and the logger's drop that joins it, for good.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);  // the child's standard error blocks, as usual

  int status = test::ChildTest("LoggerLosingChild.DISABLED_EveryLoggerLosesItsLines",
                               {variable(kLosingChildDirVariable, root_)}, {.fd = fds[1]})
                   .wait(kChildLimit);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// A child process logs kLockedEntries entries, half of them in a batch of their own, to a log
// file another process holds locked; it times the logger's drop.
constexpr const char* kLockedChildDirVariable = "ZOLK_LOGGER_LOCKED_CHILD_DIR";
constexpr int kLockedEntries = 100;

TEST(LoggerLockedChild, DISABLED_LogsToAFileAnotherProcessHoldsLocked) {
  const char* dir = std::getenv(kLockedChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.ALockHeldByAnotherProcessLosesTheBatchesNotTheProgram";
  LogConfig config = file_only();
  auto dropped_at = std::chrono::steady_clock::now();
  {
    Logger logger(config, fs::FileSystem(dir));
    for (int i = 0; i < kLockedEntries / 2; ++i) (void)logger.log_message(LogLevel::Info, "t", "m");
    std::this_thread::sleep_for(800ms);  // the interval flush of the first half meets the lock
    for (int i = 0; i < kLockedEntries / 2; ++i) (void)logger.log_message(LogLevel::Info, "t", "m");
    dropped_at = std::chrono::steady_clock::now();
  }
  // The writer may be in a batch's wait for the lock as the drop comes, then waits once more
  // for the last batch: twice the 200 ms limit, and some room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 1s);
}

TEST_F(LoggerTest, ALockHeldByAnotherProcessLosesTheBatchesNotTheProgram) {
  stdfs::create_directories(logs_);
  const stdfs::path file = logs_ / "qrn.log";
  test::LockHolder holder(file, 30s);
  ASSERT_TRUE(holder.held());
  const stdfs::path stderr_path = root_ / "stderr.txt";
  auto [status, seconds] = run_reporting_child("LoggerLockedChild.DISABLED_LogsToAFileAnotherProcessHoldsLocked",
                                               variable(kLockedChildDirVariable, root_), stderr_path);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  EXPECT_LT(seconds, 10);  // the lock is held for 30 s
  holder.release();

  const std::string quoted = "\"" + file.string() + "\"";
  ToldLosses told = read_loss_reports(stderr_path, quoted + ": append_text lock failed: " + quoted +
                                                       " is locked by another writer; gave up after 200 ms");
  EXPECT_EQ(told.lines, size_t(kLockedEntries));
  EXPECT_TRUE(lines().empty());
}

// A child process logs kPipeEntries entries to a log file that is a pipe, set up as
// kPipeKindVariable says: a FIFO nobody has open (a log shipper not started yet), a FIFO whose
// reader has it open but never reads, or standard output on a pipe whose reader never reads,
// named "/dev/stdout". It then writes how many whole lines the reader could take to taken.txt.
// Standard output's pipe is the test's (stdout.fifo), read once the child has ended: the exit
// gives its writer a bound, then counts what is left, the write it is in among it.
constexpr const char* kPipeChildDirVariable = "ZOLK_LOGGER_PIPE_CHILD_DIR";
constexpr const char* kPipeKindVariable = "ZOLK_LOGGER_PIPE_KIND";
constexpr int kPipeEntries = 5000;  // about 300 KiB of lines: several times what a pipe holds
// The child ends in about a second; a hung one is killed here, well before kChildLimit.
constexpr auto kPipeChildLimit = 20s;

// The read end of the log file's pipe, never read while the child logs; -1 when there is none.
int open_log_pipe(std::string_view kind, const stdfs::path& fifo, LogConfig& config) {
  if (kind == "stdout") {
    const int out = ::open((fifo.parent_path().parent_path().parent_path() / "stdout.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0 || ::dup2(out, 1) != 1) return -1;
    ::close(out);
    config.file_name = "/dev/stdout";
    return -1;
  }
  if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
  return kind == "stalled-fifo" ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
}

// The whole lines waiting in the pipe; reads them out, which also makes room for gtest's own
// lines when the pipe is standard output.
size_t take_lines(int reader) {
  (void)::fcntl(reader, F_SETFL, O_NONBLOCK);
  size_t lines = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) lines += size_t(std::count(buf, buf + n, '\n'));
  return lines;
}

// What a reader that takes a page at a time, with `pause` after each, gets from `fd` (opened
// O_NONBLOCK) until every writer has closed it; it gives up at `limit`.
std::string read_slowly(int fd, std::chrono::steady_clock::duration limit,
                        std::chrono::steady_clock::duration pause = 1ms) {
  std::string got;
  char page[4096];
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;  // no writer has come yet, or nothing to read
    ssize_t n = ::read(fd, page, sizeof page);
    if (n == 0) return got;  // every writer has gone
    if (n > 0) got.append(page, size_t(n));
    std::this_thread::sleep_for(pause);
  }
  ADD_FAILURE() << "the FIFO's writer still had it open after the time limit";
  return got;
}

TEST(LoggerPipeChild, DISABLED_LogsToAPipeNobodyReads) {
  const char* dir = std::getenv(kPipeChildDirVariable);
  const char* kind = std::getenv(kPipeKindVariable);
  if (!dir || !kind) GTEST_SKIP() << "run by LoggerTest.APipeAsTheLogFileCostsLinesNotTheProgram";
  const stdfs::path logs = made_logs_dir(dir);
  LogConfig config = file_only();
  const int reader = open_log_pipe(kind, logs / "qrn.log", config);
  ASSERT_EQ(reader < 0, std::string_view(kind) != "stalled-fifo");
  {
    Logger logger(config, fs::FileSystem(dir));
    for (int i = 0; i < kPipeEntries; ++i) (void)logger.log_message(LogLevel::Info, "t", "m");
  }
  if (std::string_view(kind) == "stdout") {
    // As the exit does, before gtest's own last lines need standard output back.
    EXPECT_FALSE(platform::stream_writer::finish_by(std::chrono::steady_clock::now() + platform::stream_writer::kExitDrain));
    ASSERT_EQ(::dup2(STDERR_FILENO, STDOUT_FILENO), STDOUT_FILENO);
  }
  std::ofstream(stdfs::path(dir) / "taken.txt") << (reader < 0 ? 0 : take_lines(reader));
}

TEST_F(LoggerTest, APipeAsTheLogFileCostsLinesNotTheProgram) {
  const std::string fifo = "\"" + (logs_ / "qrn.log").string() + "\"";
  const std::string stdout_path = "\"/dev/stdout\"";
  struct Case {
    const char* kind;
    std::set<std::string> failures;  // what the loss reports may name
  };
  const Case cases[] = {
      {"fifo-without-reader", {fifo + ": append_text open failed: " + fifo + " has no reader"}},
      {"stalled-fifo", {fifo + ": append_text write failed: " + fifo + " took no more within 200 ms"}},
      {"stdout", {stdout_path + ": append_text write failed: " + stdout_path + " took no more before the exit",
                  stdout_path + ": append_text write failed: " + stdout_path + " was still taking them when the exit ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    stdfs::remove_all(logs_);
    const stdfs::path stderr_path = root_ / "stderr.txt", stdout_fifo = root_ / "stdout.fifo";
    stdfs::remove(stdout_fifo);
    ASSERT_EQ(::mkfifo(stdout_fifo.c_str(), 0600), 0);
    const int stdout_reader = ::open(stdout_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int status = test::ChildTest("LoggerPipeChild.DISABLED_LogsToAPipeNobodyReads",
                                 {variable(kPipeChildDirVariable, root_), std::string(kPipeKindVariable) + "=" + c.kind},
                                 {.file = stderr_path})
                     .wait(kPipeChildLimit);
    const size_t taken_from_stdout = take_lines(stdout_reader);
    ::close(stdout_reader);
    ASSERT_TRUE(test::exited_cleanly(status)) << status;
    // Every line reached the reader whole or is told lost; none is both.
    size_t taken = 0;
    std::ifstream(root_ / "taken.txt") >> taken;
    taken += taken_from_stdout;
    ToldLosses told = read_loss_reports(stderr_path, c.failures);
    EXPECT_GT(told.lines, 0u);
    // The write standard output's writer was in when the exit ended never finished: its lines
    // are told in doubt, at most a pipe's run of them.
    EXPECT_EQ(taken + told.lines + told.in_doubt, size_t(kPipeEntries));
    EXPECT_LE(told.in_doubt * 40, size_t(PIPE_BUF));
  }
}

// A child process, with SIGPIPE as a native program has it, logs to a FIFO whose reader never
// reads and leaves once the pipe is full: the writer is then waiting for room in the middle of
// a batch, and meets a pipe with no reader.
constexpr const char* kLeavingChildDirVariable = "ZOLK_LOGGER_LEAVING_CHILD_DIR";

TEST(LoggerPipeChild, DISABLED_LogsToAFifoWhoseReaderLeaves) {
  const char* dir = std::getenv(kLeavingChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AFifoWhoseReaderLeavesCostsLinesNotTheProgram";
  ::signal(SIGPIPE, SIG_DFL);
  const stdfs::path logs = made_logs_dir(dir);
  LogConfig config = file_only();
  const int reader = open_log_pipe("stalled-fifo", logs / "qrn.log", config);
  ASSERT_GE(reader, 0);
  std::atomic<bool> left{false};
  std::thread leaves([&] {
    // Full: a writer of the pipe would have to wait.
    const int probe = ::open((logs / "qrn.log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    for (pollfd p{probe, POLLOUT, 0}; ::poll(&p, 1, 0) == 1;) std::this_thread::sleep_for(5ms);
    ::close(probe);
    std::this_thread::sleep_for(50ms);
    ::close(reader);
    left.store(true);
  });
  {
    Logger logger(config, fs::FileSystem(dir));
    // Until a while after the reader left, so that the writer has batches to write meanwhile.
    for (int i = 0; i < 1'000'000 && !(left.load() && i % 500 == 0); ++i) {
      (void)logger.log_message(LogLevel::Info, "t", "m");
      if (i % 500 == 499) std::this_thread::sleep_for(20ms);
    }
  }
  leaves.join();
}

TEST_F(LoggerTest, AFifoWhoseReaderLeavesCostsLinesNotTheProgram) {
  const stdfs::path stderr_path = root_ / "stderr.txt";
  auto [status, seconds] = run_reporting_child("LoggerPipeChild.DISABLED_LogsToAFifoWhoseReaderLeaves",
                                               variable(kLeavingChildDirVariable, root_), stderr_path);
  ASSERT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
  // Lines are also lost to the reader's absence afterwards ("has no reader"): only the report
  // of the batch the reader left is looked for.
  std::stringstream told;
  told << std::ifstream(stderr_path).rdbuf();
  EXPECT_NE(told.str().find("append_text write failed: Broken pipe (os error 32)"), std::string::npos) << told.str();
}

// A child process whose exit handler, run after the writers ended, logs a line longer than a
// pipe holds to a FIFO whose reader (the child itself) never reads: the pipe takes part of it,
// and no batch comes after to finish it.
constexpr const char* kLateCutChildDirVariable = "ZOLK_LOGGER_LATE_CUT_CHILD_DIR";

TEST(LoggerExitChild, DISABLED_LogsALongLineToAStalledFifoAfterTheWritersEnded) {
  const char* dir = std::getenv(kLateCutChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.ALineCutAfterTheWritersEndedIsToldLost";
  const stdfs::path logs = made_logs_dir(dir);
  static Logger* kept = nullptr;
  std::atexit([] { (void)kept->log_message(LogLevel::Info, "t", std::string(100 << 10, 'x')); });
  LogConfig config = file_only();
  ASSERT_GE(open_log_pipe("stalled-fifo", logs / "qrn.log", config), 0);  // open until the end
  kept = new Logger(config, fs::FileSystem(dir));  // alive until the process ends
  (void)kept->log_message(LogLevel::Info, "t", "early");
}

TEST_F(LoggerTest, ALineCutAfterTheWritersEndedIsToldLost) {
  // The exit had told the lines left cut already: this one was counted written, and lost.
  const stdfs::path stderr_path = root_ / "stderr.txt";
  auto [status, seconds] = run_reporting_child("LoggerExitChild.DISABLED_LogsALongLineToAStalledFifoAfterTheWritersEnded",
                                               variable(kLateCutChildDirVariable, root_), stderr_path);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  const std::string fifo = "\"" + (logs_ / "qrn.log").string() + "\"";
  EXPECT_EQ(read_loss_reports(stderr_path, fifo + ": append_text write failed: " + fifo + " took no more within 200 ms").lines,
            1u);
}

// What a child runs once every exit handler has run, the writers' drain at exit among them: as
// a static object's destructor made before the library loaded does, it logs after the writers
// have ended.
std::function<void()>* g_after_exit = nullptr;
[[gnu::destructor]] void run_after_exit() {
  if (g_after_exit) (*g_after_exit)();
}

// A child process, with SIGPIPE as a native program has it, logs after the writers ended to a
// FIFO whose reader has stopped or is slow: the reader has left (kLateFifoLeft) after the drain
// at exit wrote to the FIFO; or it holds the FIFO open, full, and never reads (kLateFifoStalled);
// or it is the test's, which made the FIFO and takes a page at a time (kLateFifoSlow), while
// kLateEntries entries come one after another. It writes when it asked to exit to
// exit_requested.txt, as a count of the steady clock: the system's monotonic clock, which every
// process reads alike.
constexpr const char* kLateFifoChildDirVariable = "ZOLK_LOGGER_LATE_FIFO_CHILD_DIR";
constexpr const char* kLateFifoReaderVariable = "ZOLK_LOGGER_LATE_FIFO_READER";
constexpr std::string_view kLateFifoLeft = "left", kLateFifoStalled = "stalled", kLateFifoSlow = "slow";
constexpr int kLateEntries = 50;

// A late entry's message: most of a page, so that a pipe holds no two of them in one page and
// each waits for its reader to take one; still a line that a pipe takes whole.
std::string late_message(int i) { return "late " + std::to_string(i) + " " + std::string(3000, 'l'); }

TEST(LoggerExitChild, DISABLED_LogsToAStoppedOrSlowFifoAfterTheWritersEnded) {
  const char* dir = std::getenv(kLateFifoChildDirVariable);
  const char* reader_kind = std::getenv(kLateFifoReaderVariable);
  if (!dir || !reader_kind) GTEST_SKIP() << "run by LoggerTest.EntriesLoggedAfterTheWritersEndedShareOneWait";
  ::signal(SIGPIPE, SIG_DFL);
  const stdfs::path logs = made_logs_dir(dir);
  LogConfig config = file_only();
  const bool reader_is_the_tests = reader_kind == kLateFifoSlow;
  static int reader = reader_is_the_tests ? -1 : open_log_pipe("stalled-fifo", logs / "qrn.log", config);
  ASSERT_TRUE(reader_is_the_tests || reader >= 0);
  static const bool reader_leaves = reader_kind == kLateFifoLeft;
  static Logger* kept = new Logger(config, fs::FileSystem(dir));  // alive until the process ends
  static std::function<void()> late = [] {
    if (reader_leaves) ::close(reader);
    for (int i = 0; i < (reader_leaves ? 1 : kLateEntries); ++i)
      (void)kept->log_message(LogLevel::Info, "t", late_message(i));
  };
  g_after_exit = &late;
  if (reader_leaves) {
    (void)kept->log_message(LogLevel::Info, "t", "early");  // the drain at exit opens the FIFO
  } else if (!reader_is_the_tests) {
    // Full: the late entries find no room.
    const int probe = ::open((logs / "qrn.log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    for (const std::string page(4096, 'x'); ::write(probe, page.data(), page.size()) > 0;) {
    }
    ::close(probe);
  }
  std::ofstream(stdfs::path(dir) / "exit_requested.txt") << std::chrono::steady_clock::now().time_since_epoch().count();
}

// When the child above asked to exit.
std::chrono::steady_clock::time_point exit_requested(const stdfs::path& dir) {
  std::chrono::steady_clock::rep count = 0;
  std::ifstream(dir / "exit_requested.txt") >> count;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count));
}

// The slow reader's FIFO, of one page, so that the reader's pace, not the pipe's size, decides
// what the late entries find: its read end, or -1.
int one_page_fifo(const stdfs::path& fifo) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader >= 0 && ::fcntl(reader, F_SETPIPE_SZ, 4096) != 4096) {
    ::close(reader);
    return -1;
  }
  return reader;
}
constexpr auto kSlowReaderPause = 150ms;  // after each page: 27 KiB a second

// Which late entry `line` is, whole; -1 when it is none.
int late_entry(const std::string& line) {
  const size_t from = line.find(" - \"late ");
  if (from == std::string::npos) return -1;
  const int i = std::atoi(line.c_str() + from + 9);
  const std::string rest = " - \"" + late_message(i) + "\" ctx={ event=\"t\" }";
  const bool whole = line.compare(from, std::string::npos, rest) == 0 &&
                     std::regex_match(line.substr(0, from), std::regex(R"(\d+\.\d{3}Z \[INFO\] t event=t)"));
  return whole ? i : -1;
}

// The late path's write is the writer's: an entry into a FIFO whose reader has left raised a
// SIGPIPE in the exiting thread, which ended the program with the exit handlers after it
// unrun; and each late entry waited 0.2 s for a stalled reader and was told in a report line
// of its own, 50 entries holding the exit 10 s. Then the first that could not be written within
// a batch's wait ended the waiting; but behind a slow reader each entry waited less than that
// for its page, and the exit waited for them all, about 7 s. Now they share one batch's wait,
// and what the file has not taken by its end is counted lost at once, told together.
TEST_F(LoggerTest, EntriesLoggedAfterTheWritersEndedShareOneWait) {
  const std::string fifo = "\"" + (logs_ / "qrn.log").string() + "\"";
  const std::string took_no_more = fifo + ": append_text write failed: " + fifo + " took no more within ";
  std::set<std::string> any_wait_left;  // the share of the wait an entry had, whatever it was
  for (int ms = 0; ms <= 200; ++ms) any_wait_left.insert(took_no_more + std::to_string(ms) + " ms");
  struct Case {
    std::string_view reader;
    size_t entries;                  // logged late
    std::set<std::string> failures;  // what the loss reports name
  };
  const Case cases[] = {
      {kLateFifoLeft, 1, {fifo + ": append_text write failed: Broken pipe (os error 32)"}},
      // The first waited a batch's 0.2 s, the rest not at all.
      {kLateFifoStalled, kLateEntries, {took_no_more + "200 ms", took_no_more + "0 ms"}},
      {kLateFifoSlow, kLateEntries, any_wait_left},
  };
  // ThreadSanitizer sleeps a second more in the exit of a process whose other threads still run
  // (its atexit_sleep_ms), the writer of standard error's among them.
  constexpr auto kExitBound = test::kUnderThreadSanitizer ? 2s : 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader));
    stdfs::remove_all(logs_);
    const stdfs::path stderr_path = root_ / "stderr.txt";
    int reader = -1;  // the test's, for the slow reader
    if (c.reader == kLateFifoSlow) {
      reader = one_page_fifo(made_logs_dir(root_) / "qrn.log");
      ASSERT_GE(reader, 0);
    }
    test::ChildTest child("LoggerExitChild.DISABLED_LogsToAStoppedOrSlowFifoAfterTheWritersEnded",
                          {variable(kLateFifoChildDirVariable, root_), std::string(kLateFifoReaderVariable) + "=" + std::string(c.reader)},
                          {.file = stderr_path});
    std::string got;
    std::thread reading;
    if (reader >= 0) reading = std::thread([&] { got = read_slowly(reader, kPipeChildLimit, kSlowReaderPause); });
    const int status = child.wait(kChildLimit);
    const auto ended = std::chrono::steady_clock::now();
    if (reading.joinable()) reading.join();
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
    EXPECT_LT(ended - exit_requested(root_), kExitBound);
    // Every entry reached the reader whole, once, or is told lost.
    std::set<int> read;
    std::istringstream lines(got);
    for (std::string line; std::getline(lines, line);) {
      const int i = late_entry(line);
      if (i < 0) ADD_FAILURE() << "not one whole late entry: " << line.substr(0, 100);
      else EXPECT_TRUE(read.insert(i).second) << "read twice: late entry " << i;
    }
    const ToldLosses told = read_loss_reports(stderr_path, c.failures);
    EXPECT_EQ(read.size() + told.lines, c.entries);
    EXPECT_LE(told.reports, 3u);
  }
}

// How many entries the child below logs in each of its two parts.
constexpr int kStreamEntries = 30;

// A child process run as another user, whose standard output and error are pipes the test (as
// root) made, as a supervisor's `user=` or `sudo -u app prog 2>&1 | tee` gives them: a pipe is
// 0600 to its maker, so the child may write to the descriptors it was given but not open them
// again. It logs kStreamEntries entries to /dev/stdout, then as many again with standard output
// moved to a pipe of the same maker whose reader has gone (its descriptor 3), whose loss it tells
// on standard error.
constexpr const char* kStreamChildDirVariable = "ZOLK_LOGGER_STREAM_CHILD_DIR";

TEST(LoggerStreamChild, DISABLED_LogsToAStandardOutputItMayNotOpen) {
  const char* dir = std::getenv(kStreamChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AnotherUsersPipesAsStandardStreamsGetTheLinesAndTheReport";
  LogConfig config = file_only();
  config.file_name = "/dev/stdout";
  auto log_all = [&](const std::string& message) {
    Logger logger(config, fs::FileSystem(dir));
    for (int i = 0; i < kStreamEntries; ++i) (void)logger.log_message(LogLevel::Info, "t", message);
  };
  // Each batch is written by standard output's writer once handed over: its writes are waited
  // for before standard output moves.
  auto written = [] { return platform::stream_writer::finish_by(std::chrono::steady_clock::now() + 10s); };
  log_all("arrives");
  ASSERT_TRUE(written());
  std::fflush(stdout);  // gtest's own lines, before standard output moves
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(3, 1), 1);
  log_all("lost");
  ASSERT_TRUE(written());
  ASSERT_EQ(::dup2(saved, 1), 1);
  ::close(saved);
}

// What `fds` (read ends) give until each has ended, or `limit` has passed.
std::vector<std::string> read_until_ended(std::vector<int> fds, std::chrono::steady_clock::duration limit) {
  std::vector<std::string> got(fds.size());
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    std::vector<pollfd> open;
    for (int fd : fds)
      if (fd >= 0) open.push_back({fd, POLLIN, 0});
    if (open.empty()) break;
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      char buf[65536];
      if (fds[i] < 0) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) got[i].append(buf, size_t(n));
      else if (n == 0) fds[i] = -1;
    }
  }
  return got;
}

constexpr uid_t kNobody = 65534;

// The notes, loss reports and a log on /dev/stdout opened standard error and output again by
// their paths (/proc/self/fd/N), which another user's pipe refuses: none of the log lines of a
// program run so reached its output, and its losses were told nowhere. The descriptors
// themselves are written now.
TEST_F(LoggerTest, AnotherUsersPipesAsStandardStreamsGetTheLinesAndTheReport) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another user, which needs root";
  const std::string exe = stdfs::read_symlink("/proc/self/exe").string();
  const std::string reachable = "/usr/bin/setpriv --reuid=" + std::to_string(kNobody) + " --regid=" +
                                std::to_string(kNobody) + " --clear-groups test -x '" + exe + "'";
  if (std::system(reachable.c_str()) != 0) GTEST_SKIP() << "another user cannot run " << exe;
  int out[2], err[2], gone[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
  ::close(gone[0]);
  test::ChildTest child("LoggerStreamChild.DISABLED_LogsToAStandardOutputItMayNotOpen",
                        {variable(kStreamChildDirVariable, root_)}, {.fd = err[1]},
                        {.descriptors = {{out[1], 1}, {gone[1], 3}}, .user = kNobody});
  for (int fd : {out[1], err[1], gone[1]}) ::close(fd);
  const std::vector<std::string> got = read_until_ended({out[0], err[0]}, kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(child.wait(kChildLimit)));
  for (int fd : {out[0], err[0]}) ::close(fd);

  std::istringstream lines(got[0]);
  size_t arrived = 0;
  for (std::string line; std::getline(lines, line);) arrived += line.find(" - \"arrives\" ") != std::string::npos;
  EXPECT_EQ(arrived, size_t(kStreamEntries)) << got[0];
  EXPECT_EQ(got[0].find("\"lost\""), std::string::npos);
  const stdfs::path stderr_path = root_ / "stderr.txt";
  std::ofstream(stderr_path) << got[1];
  EXPECT_EQ(read_loss_reports(stderr_path, "\"/dev/stdout\": append_text write failed: Broken pipe (os error 32)").lines,
            size_t(kStreamEntries));
}

// How many lines of `text` hold the message `message`.
size_t lines_with_message(const std::string& text, const std::string& message) {
  std::istringstream lines(text);
  size_t found = 0;
  for (std::string line; std::getline(lines, line);) found += line.find(" - \"" + message + "\" ") != std::string::npos;
  return found;
}

// A burst of 200,000 entries to /dev/stdout, standard output a pipe whose reader pauses for a
// moment (as a reader, or the stream's own thread, does on a busy machine) and then keeps up, or
// a regular file: every line arrives and none is told lost, within the logger's life. Old code
// dropped every batch that found the stream's queue full while the stream was taking lines as
// fast as it could.
constexpr const char* kBurstChildDirVariable = "ZOLK_LOGGER_BURST_CHILD_DIR";
constexpr int kBurstEntries = 200'000;

TEST(LoggerStreamChild, DISABLED_LogsABurstToStandardOutput) {
  const char* dir = std::getenv(kBurstChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AStreamThatTakesLinesLosesNone";
  LogConfig config = file_only();
  config.file_name = "/dev/stdout";
  {
    Logger logger(config, fs::FileSystem(dir));
    for (int i = 0; i < kBurstEntries; ++i) (void)logger.log_message(LogLevel::Info, "t", "burst");
    // The writer hands the burst over as the stream takes it; the logger's drop, which bounds
    // its last batch's wait as for a file, comes after, with time to spare on a loaded machine.
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(platform::stream_writer::finish_by(std::chrono::steady_clock::now() + 30s));
}

TEST_F(LoggerTest, AStreamThatTakesLinesLosesNone) {
  const stdfs::path stderr_path = root_ / "stderr.txt", out_path = root_ / "stdout.txt";
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a pipe whose reader pauses" : "a regular file");
    int out[2] = {-1, -1};
    if (pipe) ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    else out[1] = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out[1], 0);
    test::ChildTest child("LoggerStreamChild.DISABLED_LogsABurstToStandardOutput",
                          {variable(kBurstChildDirVariable, root_)}, {.file = stderr_path},
                          {.descriptors = {{out[1], 1}}});
    ::close(out[1]);
    std::string got;
    if (pipe) {
      std::this_thread::sleep_for(300ms);  // the pipe fills, and the stream's queue behind it
      got = read_until_ended({out[0]}, kChildLimit)[0];
      ::close(out[0]);
    }
    ASSERT_TRUE(test::exited_cleanly(child.wait(kChildLimit)));
    if (!pipe) {
      std::ifstream in(out_path, std::ios::binary);
      got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(lines_with_message(got, "burst"), size_t(kBurstEntries));
    EXPECT_EQ(read_loss_reports(stderr_path, "\"/dev/stdout\"").reports, 0u);
  }
}

// Logs for about four seconds to /dev/stdout, a terminal its parent reads steadily at
// about 1 MiB/s (an ssh session on a slow link; a serial console is slower still), some 7 MiB
// in all, then lets the stream take the rest.
constexpr const char* kSteadyTerminalChildDirVariable = "ZOLK_LOGGER_STEADY_TERMINAL_CHILD_DIR";
constexpr int kSteadyRounds = 80, kSteadyRoundEntries = 2000;

TEST(LoggerStreamChild, DISABLED_LogsToATerminalReadSteadily) {
  const char* dir = std::getenv(kSteadyTerminalChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.ATerminalThatTakesLinesSteadilyLosesNone";
  LogConfig config = file_only();
  config.file_name = "/dev/stdout";
  {
    Logger logger(config, fs::FileSystem(dir));
    for (int round = 0; round < kSteadyRounds; ++round) {
      for (int i = 0; i < kSteadyRoundEntries; ++i) (void)logger.log_message(LogLevel::Info, "t", "steady");
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(10s);  // the stream takes what the log holds, before the drop's bound
  }
  EXPECT_TRUE(platform::stream_writer::finish_by(std::chrono::steady_clock::now() + 30s));
}

// A terminal took each text in one write, which returns only once the terminal has taken all of
// it: a batch of a few MiB, made while the log waited for room, held the stream's thread in one
// write for seconds at this rate while the terminal took bytes all along. The log's wait for room
// counted that as a stream that had taken nothing for 1 s and dropped the batches behind it: some
// 67,000 of the 160,000 lines lost and told, in each of 3 runs (a pipe read at the same rate lost
// none). A terminal gets runs of whole lines of at most 64 KiB now.
TEST_F(LoggerTest, ATerminalThatTakesLinesSteadilyLosesNone) {
  termios raw;
  ::cfmakeraw(&raw);
  int reader = -1, terminal = -1;
  ASSERT_EQ(::openpty(&reader, &terminal, nullptr, &raw, nullptr), 0);
  const stdfs::path stderr_path = root_ / "stderr.txt";
  test::ChildTest child("LoggerStreamChild.DISABLED_LogsToATerminalReadSteadily",
                        {variable(kSteadyTerminalChildDirVariable, root_)}, {.file = stderr_path},
                        {.descriptors = {{terminal, 1}}});
  ::close(terminal);
  // A steady 1 MiB/s: never more than a KiB per millisecond since the start.
  std::string got;
  for (const auto start = std::chrono::steady_clock::now();;) {
    char page[4096];
    if (got.size() + sizeof page > size_t((std::chrono::steady_clock::now() - start) / 1ms) * 1024) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kChildLimit).count())) <= 0) break;
    const ssize_t n = ::read(reader, page, sizeof page);
    if (n <= 0) break;  // EIO: the child has ended, and with it the terminal's last writer
    got.append(page, size_t(n));
  }
  ::close(reader);
  ASSERT_TRUE(test::exited_cleanly(child.wait(kChildLimit)));
  EXPECT_EQ(lines_with_message(got, "steady"), size_t(kSteadyRounds * kSteadyRoundEntries));
  const ToldLosses told = read_loss_reports(
      stderr_path, "\"/dev/stdout\": append_text write failed: \"/dev/stdout\" took no more: 1048576 bytes wait to be "
                   "written there");
  EXPECT_EQ(told.lines, 0u);
}

// A program that closes the descriptors it did not open (a daemon's clean-up) while the writer
// waits, for room in a full FIFO or for a lock another process holds, and gives the number to a
// file of its own: after its wait the writer wrote its batch into the program's file, and, for
// the locked file, closed the program's descriptor under it. Now it looks before it writes.
TEST_F(LoggerTest, ADescriptorTheProgramTookDuringAWaitIsNeitherWrittenNorClosed) {
  const stdfs::path log = logs_ / "qrn.log", own = root_ / "own.txt";
  for (std::string_view waits_for : {"room", "lock"}) {
    SCOPED_TRACE(std::string(waits_for));
    stdfs::remove_all(logs_);
    stdfs::create_directories(logs_);
    int reader = -1;
    std::optional<test::LockHolder> holder;
    if (waits_for == "room") {
      reader = open_log_pipe("stalled-fifo", log, config_);
      ASSERT_GE(reader, 0);
      const int probe = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      for (const std::string page(4096, 'x'); ::write(probe, page.data(), page.size()) > 0;) {
      }
      ::close(probe);
    } else {
      holder.emplace(log, 10s);
      ASSERT_TRUE(holder->held());
    }
    int fd = -1;
    {
      Logger logger = make();
      (void)logger.log_message(LogLevel::Info, "t", "m");
      // The writer's first batch, within 0.5 s, opens the log file and waits on it for 0.2 s.
      fd = test::take_number(log, reader,
                             [&] { return ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "own\n", 4), 4);
    }  // the drop waits for the writer
    EXPECT_EQ(::write(fd, "own\n", 4), 4) << "the program's descriptor was closed under it";
    ::close(fd);
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(read_lines(own), (std::vector<std::string>{"own", "own"}));
  }
}

// Fills the pipe that `fd` (opened O_NONBLOCK) writes to, with pages of 'p': the bytes it took.
size_t fill_pipe(int fd) {
  size_t filled = 0;
  const std::string page(4096, 'p');
  for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;) filled += size_t(n);
  return filled;
}

// The same with a file of the program's there that never has room: a full pipe, which the
// program holds locked. The writer's wait then runs out, and after it the writer gave back the
// program's lock (a FIFO), and closed its descriptor too (a terminal named by its path, with its
// output stopped), because only a wait that ended ready was followed by a look. (The lock's
// wait looked after each of its pauses already.)
TEST_F(LoggerTest, ADescriptorTheProgramTookDuringAWaitThatRunsOutIsLeftAsItWas) {
  const stdfs::path own = root_ / "own.fifo";
  ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
  for (std::string_view waits_for : {"terminal", "room", "lock"}) {
    SCOPED_TRACE(std::string(waits_for));
    stdfs::remove_all(logs_);
    stdfs::create_directories(logs_);
    config_.file_name = "qrn.log";
    int reader = -1;
    std::optional<test::StoppedTerminal> terminal;
    std::optional<test::LockHolder> holder;
    if (waits_for == "terminal") {
      terminal.emplace();
      ASSERT_FALSE(terminal->path().empty());
      config_.file_name = terminal->path();  // an absolute name stands for itself
    } else if (waits_for == "room") {
      reader = open_log_pipe("stalled-fifo", logs_ / "qrn.log", config_);
      ASSERT_GE(reader, 0);
      const int probe = ::open((logs_ / "qrn.log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      fill_pipe(probe);
      ::close(probe);
    } else {
      holder.emplace(logs_ / "qrn.log", 10s);
      ASSERT_TRUE(holder->held());
    }
    const int own_reader = ::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    size_t filled = 0;
    auto full_and_locked = [&] {
      const int mine = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      filled = fill_pipe(mine);
      return ::flock(mine, LOCK_EX) == 0 ? mine : -1;
    };
    int fd = -1;
    {
      Logger logger = make();
      (void)logger.log_message(LogLevel::Info, "t", "m");
      fd = test::take_number(logs_ / config_.file_name, reader, full_and_locked);
      ASSERT_GE(fd, 0);
    }  // the drop waits for the writer
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the program's descriptor was closed under it";
    const int other = ::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the program's lock was given back";
    std::string got(filled + 1, '\0');
    got.resize(size_t(std::max<ssize_t>(::read(own_reader, got.data(), got.size()), 0)));
    EXPECT_EQ(got, std::string(filled, 'p'));
    for (int left : {other, own_reader, fd, reader})
      if (left >= 0) ::close(left);
  }
}

// A child process (this binary again) whose first logger is made on one thread while another
// thread forks, and whose forked child then makes a logger of its own and logs.
constexpr const char* kForkWhileMadeDirVariable = "ZOLK_LOGGER_FORK_WHILE_MADE_DIR";

TEST(LoggerForkChild, DISABLED_ForksWhileTheFirstLoggerIsMade) {
  const char* dir = std::getenv(kForkWhileMadeDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AForkWhileTheFirstLoggerIsMadeLeavesTheChildFree";
  LogConfig config = file_only();
  std::thread first([&] { Logger logger(config, fs::FileSystem(dir)); });
  const pid_t child = ::fork();
  if (child == 0) {
    {
      Logger logger(config, fs::FileSystem(dir));
      (void)logger.log_message(LogLevel::Info, "t", "child");
    }
    ::_exit(0);
  }
  first.join();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::exited_cleanly(test::wait_for_child(child, 10s)));
}

// The process's list of writers was made by the first logger, behind a one-time guard that a
// fork in the middle of it copied held, before the fork handlers were there: the child's first
// logger waited for good. It is made as the library loads now.
TEST_F(LoggerTest, AForkWhileTheFirstLoggerIsMadeLeavesTheChildFree) {
  for (int trial = 0; trial < 20; ++trial) {
    const int status = test::ChildTest("LoggerForkChild.DISABLED_ForksWhileTheFirstLoggerIsMade",
                                       {variable(kForkWhileMadeDirVariable, root_)})
                           .wait(kChildLimit);
    ASSERT_TRUE(test::exited_cleanly(status)) << "trial " << trial << ", wait status " << status;
  }
}

// A child process logs kSlowEntries numbered entries, in bursts, through kSlowLoggersVariable
// loggers at once (one thread each), to a FIFO whose reader takes less than they come to: batch
// after batch meets a full pipe for 200 ms, and the pipe's share of a batch ends inside a line,
// which the next batch, of any of the loggers, must finish first.
constexpr const char* kSlowChildDirVariable = "ZOLK_LOGGER_SLOW_CHILD_DIR";
constexpr const char* kSlowLoggersVariable = "ZOLK_LOGGER_SLOW_LOGGERS";
constexpr int kSlowEntries = 60000;
constexpr int kSlowBurst = 3000;

TEST(LoggerPipeChild, DISABLED_LogsToAFifoReadSlowly) {
  const char* dir = std::getenv(kSlowChildDirVariable);
  const char* loggers = std::getenv(kSlowLoggersVariable);
  if (!dir || !loggers) GTEST_SKIP() << "run by LoggerTest.ASlowReaderGetsWholeLinesEachCountedOnce";
  const int n = std::atoi(loggers);
  LogConfig config = file_only();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      Logger logger(config, fs::FileSystem(dir));
      char message[16];
      for (int i = t; i < kSlowEntries; i += n) {
        std::snprintf(message, sizeof message, "%06d", i);
        (void)logger.log_message(LogLevel::Info, "t", message);
        if (i / n % (kSlowBurst / n) == kSlowBurst / n - 1) std::this_thread::sleep_for(20ms);
      }
    });
  for (std::thread& t : threads) t.join();
}

TEST_F(LoggerTest, ASlowReaderGetsWholeLinesEachCountedOnce) {
  // A batch cut inside a line left it for the next batch's first line to be glued onto, a line
  // counted neither written nor lost (#54).
  const stdfs::path fifo = logs_ / "qrn.log";
  const std::string quoted = "\"" + fifo.string() + "\"";
  const std::regex entry(R"re(\d+\.\d{3}Z \[INFO\] t event=t - "(\d{6})" ctx=\{ event="t" \})re");
  for (const char* loggers : {"1", "4"}) {
    SCOPED_TRACE(std::string(loggers) + " loggers");
    stdfs::remove_all(logs_);
    stdfs::create_directories(logs_);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const stdfs::path stderr_path = root_ / "stderr.txt";
    test::ChildTest child("LoggerPipeChild.DISABLED_LogsToAFifoReadSlowly",
                          {variable(kSlowChildDirVariable, root_), std::string(kSlowLoggersVariable) + "=" + loggers},
                          {.file = stderr_path});
    const std::string got = read_slowly(reader, kPipeChildLimit);
    ::close(reader);
    ASSERT_TRUE(test::exited_cleanly(child.wait(kPipeChildLimit)));

    // Every line read is a whole entry, each once. What follows the last line break is the head
    // of a line the process ended before it could finish, which is told lost.
    std::set<std::string> written;
    std::smatch m;
    std::istringstream lines(got.substr(0, got.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_match(line, m, entry)) ADD_FAILURE() << "not one whole entry: " << line;
      else EXPECT_TRUE(written.insert(m[1].str()).second) << line;
    }
    // Loggers at one pipe take turns, each waiting at most its batch's 200 ms.
    ToldLosses told = read_loss_reports(
        stderr_path, {quoted + ": append_text write failed: " + quoted + " took no more within 200 ms",
                      quoted + ": append_text lock failed: " + quoted + " is locked by another writer; gave up after 200 ms"});
    EXPECT_GT(told.lines, 0u) << "the reader kept up: nothing was cut";
    EXPECT_EQ(written.size() + told.lines, size_t(kSlowEntries));
  }
}

// A child process fills a FIFO whose reader does not read yet with kFillEntries entries (more
// than the pipe holds, so that its batch meets a full pipe), makes filled.txt once that batch has
// given up, then waits for go.txt, logs one entry more and ends.
constexpr const char* kFillChildDirVariable = "ZOLK_LOGGER_FILL_CHILD_DIR";
constexpr int kFillEntries = 2000;  // about 140 KiB: twice what a pipe holds

bool wait_for_file(const stdfs::path& path, std::chrono::steady_clock::duration limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; !stdfs::exists(path);) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LoggerPipeChild, DISABLED_FillsAFifoThenLogsOnceMore) {
  const char* dir = std::getenv(kFillChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AnotherWriterOfThePipeNeverLandsInsideALine";
  LogConfig config = file_only();
  Logger logger(config, fs::FileSystem(dir));
  for (int i = 0; i < kFillEntries; ++i) (void)logger.log_message(LogLevel::Info, "t", "first " + std::to_string(i));
  std::this_thread::sleep_for(1s);  // the batch gives up after 200 ms
  std::ofstream(stdfs::path(dir) / "filled.txt") << "";
  ASSERT_TRUE(wait_for_file(stdfs::path(dir) / "go.txt", kPipeChildLimit));
  (void)logger.log_message(LogLevel::Info, "t", "last");
}

TEST_F(LoggerTest, AnotherWriterOfThePipeNeverLandsInsideALine) {
  // Another writer of the same pipe (another process, here the test) writes after the batch
  // that met a full pipe: a line the pipe took only in part then had that writer's line glued
  // to its head, and its own rest left as a line of its own.
  const stdfs::path fifo = logs_ / "qrn.log";
  stdfs::create_directories(logs_);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test::ChildTest child("LoggerPipeChild.DISABLED_FillsAFifoThenLogsOnceMore",
                        {variable(kFillChildDirVariable, root_)}, {.file = root_ / "stderr.txt"});
  ASSERT_TRUE(wait_for_file(root_ / "filled.txt", kPipeChildLimit));
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  const std::string other = "a line of another writer\n";
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, other.data(), other.size()), ssize_t(other.size()));
  ::close(writer);
  std::ofstream(root_ / "go.txt") << "";
  got += read_slowly(reader, kPipeChildLimit);
  ::close(reader);
  ASSERT_TRUE(test::exited_cleanly(child.wait(kPipeChildLimit)));

  const std::regex entry(R"re(\d+\.\d{3}Z \[INFO\] t event=t - "(first \d+|last)" ctx=\{ event="t" \})re");
  size_t entries = 0, others = 0;
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    if (line + "\n" == other) ++others;
    else if (std::regex_match(line, entry)) ++entries;
    else ADD_FAILURE() << "not one whole line: " << line;
  }
  EXPECT_EQ(others, 1u);
  EXPECT_GT(entries, 100u);
  EXPECT_EQ(got.back(), '\n');
}

// A child process keeps logging from a thread while it forks kForkedChildren children one
// after another; each child logs kForkedEntries entries of its own and leaves with exit(0).
constexpr const char* kForkingChildDirVariable = "ZOLK_LOGGER_FORKING_CHILD_DIR";
constexpr int kForkedChildren = 20;
constexpr int kForkedEntries = 100;
constexpr int kForkingEntries = 2000;

TEST(LoggerForkingChild, DISABLED_ForkedChildrenLogAndExit) {
  const char* dir = std::getenv(kForkingChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.ForkedChildrenLogTheirOwnLinesAndExit";
  LogConfig config = file_only();
  Logger logger(config, fs::FileSystem(dir));
  std::thread parent_lines([&] {
    for (int i = 0; i < kForkingEntries; ++i) {
      (void)logger.log_message(LogLevel::Info, "t", "parent " + std::to_string(i));
      if (i % 100 == 99) std::this_thread::sleep_for(1ms);
    }
  });
  for (int c = 0; c < kForkedChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kForkedEntries; ++i)
        (void)logger.log_message(LogLevel::Info, "t", "child " + std::to_string(c) + " " + std::to_string(i));
      std::exit(0);  // a normal exit: the child's writer drains
    }
    int status = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; ::waitpid(pid, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
        ADD_FAILURE() << "forked child " << c << " did not exit";
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(test::exited_cleanly(status)) << "forked child " << c << ": " << status;
  }
  parent_lines.join();
}

TEST_F(LoggerTest, ForkedChildrenLogTheirOwnLinesAndExit) {
  int status = test::ChildTest("LoggerForkingChild.DISABLED_ForkedChildrenLogAndExit",
                               {variable(kForkingChildDirVariable, root_)})
                   .wait(kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  // Every line once: a child neither writes what its parent had queued nor loses its own.
  std::multiset<std::string> messages;
  for (const std::string& line : lines()) messages.insert(message_of(line));
  std::multiset<std::string> expected;
  for (int i = 0; i < kForkingEntries; ++i) expected.insert("parent " + std::to_string(i));
  for (int c = 0; c < kForkedChildren; ++c)
    for (int i = 0; i < kForkedEntries; ++i) expected.insert("child " + std::to_string(c) + " " + std::to_string(i));
  EXPECT_EQ(messages, expected);
}

// A child process holds the log FIFO through a claim of its own and logs, then forks a child
// that logs and forks again, and that grandchild logs: each through a logger of its own, each
// leaving with exit(), and each fork copying the table of held pipes, its lock taken for the
// fork, with a pipe held in it. No process forks while it has another thread (a logger's writer
// is joined as the logger goes), so that ThreadSanitizer, which reports nothing in a child forked
// from a process with threads and ends one that starts a thread, watches all three.
constexpr const char* kReforkingChildDirVariable = "ZOLK_LOGGER_REFORKING_CHILD_DIR";

// Logs `message` through a logger that goes at once: its writer writes it and is joined.
void log_once(const char* dir, const std::string& message) {
  Logger logger(file_only(), fs::FileSystem(dir));
  (void)logger.log_message(LogLevel::Info, "t", message);
}

// Forks a child that runs `body` and leaves with exit(), the library's exit work included, with
// what `body` returns; its wait status.
template <class Body>
int fork_then_exit(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) std::exit(body());
  return pid < 0 ? -1 : test::wait_for_child(pid, 20s);
}

TEST(LoggerForkingChild, DISABLED_ForksAChildThatForksAgain) {
  const char* dir = std::getenv(kReforkingChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AForkedChildAndItsOwnForkedChildLogAndExit";
  fs::FileSystem::claim_pipe(stdfs::path(dir) / ".qrn" / "logs" / "qrn.log");  // held until the process ends
  log_once(dir, "parent");
  const int status = fork_then_exit([dir] {
    log_once(dir, "child");
    const int grandchild = fork_then_exit([dir] {
      log_once(dir, "grandchild");
      return 0;
    });
    return test::exited_cleanly(grandchild) ? 0 : 1;
  });
  EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
}

// The table's lock, taken for a fork, stayed taken in the child, for good: ThreadSanitizer
// reported a lock-order inversion in each child that then exited or forked again.
TEST_F(LoggerTest, AForkedChildAndItsOwnForkedChildLogAndExit) {
  const stdfs::path fifo = made_logs_dir(root_) / "qrn.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test::ChildTest child("LoggerForkingChild.DISABLED_ForksAChildThatForksAgain",
                        {variable(kReforkingChildDirVariable, root_)}, {.file = root_ / "stderr.txt"});
  const std::string got = read_slowly(reader, kPipeChildLimit);  // until all three have ended
  ::close(reader);
  const int status = child.wait(kChildLimit);
  std::stringstream told;
  told << std::ifstream(root_ / "stderr.txt").rdbuf();
  ASSERT_TRUE(test::exited_cleanly(status)) << "wait status " << status << "\n" << told.str();
  std::multiset<std::string> messages;
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) messages.insert(message_of(line));
  EXPECT_EQ(messages, (std::multiset<std::string>{"parent", "child", "grandchild"}));
}

// A thread forks in a loop, each child logging a line and leaving, while the main thread logs to
// /dev/stdout and leaves with exit(): the exit's drain and the forks meet. After each fork the
// parent writes the child's id and the next identifier it draws to children.txt, before the child
// is waited for; each child writes the first identifier it draws to drawn.txt. The children leave
// with _exit(): glibc's exit() takes a lock of its own that a child forked while the parent's exit
// held it finds taken.
constexpr const char* kForkDuringExitDirVariable = "ZOLK_LOGGER_FORK_DURING_EXIT_DIR";

int open_to_append(const char* dir, const char* name) {
  return ::open((stdfs::path(dir) / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

TEST(LoggerForkingChild, DISABLED_ForksWhileTheExitDrains) {
  const char* dir = std::getenv(kForkDuringExitDirVariable);
  if (!dir) GTEST_SKIP() << "run by LoggerTest.AForkDuringTheExitsDrainHoldsNeitherTheExitNorTheChild";
  LogConfig config = file_only();
  config.file_name = "/dev/stdout";
  static Logger* logger = new Logger(config, fs::FileSystem(dir));  // drained by the exit
  static const int children = open_to_append(dir, "children.txt");
  static const int drawn = open_to_append(dir, "drawn.txt");
  ASSERT_GE(children, 0);
  ASSERT_GE(drawn, 0);
  std::thread([] {
    for (;;) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string id = platform::uuid_v4() + "\n";
        if (::write(drawn, id.data(), id.size()) != ssize_t(id.size())) ::_exit(1);
        (void)logger->log_message(LogLevel::Info, "t", "child");
        ::_exit(0);
      }
      const std::string line = std::to_string(pid) + " " + platform::uuid_v4() + "\n";
      if (pid < 0 || ::write(children, line.data(), line.size()) != ssize_t(line.size())) std::abort();
      (void)::waitpid(pid, nullptr, 0);
    }
  }).detach();
  for (int i = 0; i < 200; ++i) (void)logger->log_message(LogLevel::Info, "t", "parent " + std::to_string(i));
  std::this_thread::sleep_for(20ms);
  std::exit(0);
}

// Whether process `pid` has ended (or is a zombie), waiting up to `limit`.
bool ends_within(pid_t pid, std::chrono::steady_clock::duration limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(5ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// The drain held the live writers' lock while a writer handed its last batch to the writer of
// standard output, which takes that stream's lock; a fork's handlers took the stream's lock first,
// then waited for the live writers': the exit hung, and so did children forked in its course.
// And glibc drops a program's fork handlers in its exit, even while another thread's fork runs
// them (#70): the exit hung on a lock a prepare handler took, the child in the logger, or glibc
// aborted; and a child forked after the drop drew its parent's next identifier.
TEST_F(LoggerTest, AForkDuringTheExitsDrainHoldsNeitherTheExitNorTheChild) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (const char* name : {"children.txt", "drawn.txt"}) stdfs::remove(root_ / name);
    const int status = test::ChildTest("LoggerForkingChild.DISABLED_ForksWhileTheExitDrains",
                                       {variable(kForkDuringExitDirVariable, root_)})
                           .wait(10s);
    EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
    std::multiset<std::string> ids;
    std::ifstream children(root_ / "children.txt");
    for (std::string pid, id; children >> pid >> id;) {
      ids.insert(id);
      // A child that has not ended is left as no zombie of ours: its parent has gone.
      const bool ended = ends_within(std::stoi(pid), 10s);
      if (!ended) ::kill(std::stoi(pid), SIGKILL);
      EXPECT_TRUE(ended) << "forked child " << pid << " did not exit";
    }
    std::ifstream drawn(root_ / "drawn.txt");
    for (std::string id; drawn >> id;) ids.insert(id);
    for (auto id = ids.begin(); id != ids.end(); id = ids.upper_bound(*id))
      EXPECT_EQ(ids.count(*id), 1u) << "identifier drawn by a parent and its child: " << *id;
  }
}

TEST_F(LoggerTest, NoLossReportLandsInAFileThatTookTheClosedStandardErrorsDescriptor) {
  const stdfs::path own = root_ / "data.txt";
  int status = test::ChildTest("LoggerLosingChild.DISABLED_EveryLoggerLosesItsLines",
                               {variable(kLosingChildDirVariable, root_), variable(kOwnFileVariable, own)},
                               {.closed = true})
                   .wait(kChildLimit);
  ASSERT_TRUE(test::exited_cleanly(status)) << status;
  std::ifstream in(own, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), kOwnData);
}

}  // namespace
}  // namespace zolk::log

// The loss report on a pipe of the test's own: a report that finds no room returns at once and
// its counts carry to the next, every write fits in one pipe buffer, and many threads make one
// report a second; on a stalled terminal, a report holds neither its caller nor an `add`. The
// report's place in a real process: tests/native/log/logger_test.cpp.
#include "log/loss_report.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "stalled_readers.h"

namespace zolk::log {
namespace {

using namespace std::chrono_literals;

class LossReportTest : public ::testing::Test {
 protected:
  // Everything the report has written so far.
  std::string drain() { return pipe_.drain(); }
  void fill() { pipe_.fill(); }
  // Runs `tell`; one that waits for room is freed by draining the pipe, and fails the test.
  template <class F>
  void expect_returns_at_once(F tell) {
    auto done = std::async(std::launch::async, tell);
    if (done.wait_for(10s) == std::future_status::ready) return;
    while (done.wait_for(10ms) != std::future_status::ready) (void)drain();
    ADD_FAILURE() << "the report waited for room on the pipe";
  }

  test::StalledReader pipe_{test::StalledReader::Kind::Pipe};
};

TEST_F(LossReportTest, ACountThatFindsNoRoomCarriesToTheNextReport) {
  LossReport report(pipe_.fd());
  fill();
  report.add(3, "f");
  expect_returns_at_once([&] { report.tell_all(); });
  std::string filler = drain();
  EXPECT_EQ(filler.find_first_not_of('f'), std::string::npos);

  report.add(2, "f");
  report.add(1, "g");
  report.tell_all();
  EXPECT_EQ(drain(),
            "zolk: the log writer lost 5 lines, not written to f\n"
            "zolk: the log writer lost 1 line, not written to g\n");
}

// Another writer of the same pipe (a thread writing page after page, waiting while the pipe is
// full) takes the room a report saw as the reader frees one page at a time. A report that then
// waited for a reader would stay in its call for as long as the reader stays away: here a
// second. Some hundreds of rounds, over a second at most.
// Standard error that takes nothing (a full pipe; descriptor 2 closed as the library was
// loaded) leaves the report to the sink a program installed: the loss is told there, once.
TEST_F(LossReportTest, AReportStandardErrorRefusesGoesToTheSink) {
  for (int fd : {pipe_.fd(), -1}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    test::LogCapture capture;
    LossReport report(fd);
    fill();
    report.add(3, "f");
    expect_returns_at_once([&] { report.tell_all(); });
    report.tell_all();
    EXPECT_EQ(capture.texts(platform::LogLevel::Error, "zolk::log"),
              std::vector<std::string>{"zolk: the log writer lost 3 lines, not written to f"});
    EXPECT_EQ(drain().find_first_not_of('f'), std::string::npos);
  }
}

TEST_F(LossReportTest, AnotherWriterTakingTheRoomNeverHoldsAReport) {
  using Clock = std::chrono::steady_clock;
  LossReport report(pipe_.fd());
  fill();
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> in_call_since{0};  // 0 between calls
  auto other = std::async(std::launch::async, [&] {
    const std::string page(4096, 'o');
    while (!stop) (void)!::write(pipe_.fd(), page.data(), page.size());
  });
  auto reporter = std::async(std::launch::async, [&] {
    while (!stop) {
      in_call_since = Clock::now().time_since_epoch().count();
      report.add(1, "r");
      report.tell_all();
      in_call_since = 0;
    }
  });
  auto in_call_for = [&] {
    Clock::rep since = in_call_since;
    return since == 0 ? Clock::duration::zero() : Clock::now() - Clock::time_point(Clock::duration(since));
  };

  bool held = false;
  char page[4096];
  for (auto end = Clock::now() + 1s; !held && Clock::now() < end;) {
    (void)!::read(pipe_.read_fd(), page, sizeof page);
    std::this_thread::sleep_for(2ms);
    // A call still running is given a second without a reader before it counts as held.
    while (in_call_for() > 1ms && !held) {
      held = in_call_for() > 1s;
      std::this_thread::sleep_for(1ms);
    }
  }
  stop = true;
  while (other.wait_for(1ms) != std::future_status::ready || reporter.wait_for(0s) != std::future_status::ready) (void)drain();
  EXPECT_FALSE(held) << "a report waited for a reader of the pipe";
}

TEST_F(LossReportTest, EveryWriteFitsInOnePipeBufferAndTheRestFollows) {
  LossReport report(pipe_.fd());
  const std::string long_failure = "\"/" + std::string(PIPE_BUF, 'x') + "\": failed";
  report.add(1, long_failure);
  for (int i = 0; i < 100; ++i) report.add(size_t(i + 1), "file " + std::to_string(i) + ": " + std::string(80, 'y'));

  // One report is one write: at most PIPE_BUF bytes of whole lines, the long one cut to fit.
  report.tell_if_due();
  const std::string first = drain();
  ASSERT_LE(first.size(), size_t(PIPE_BUF));
  ASSERT_EQ(first.back(), '\n');
  const std::string head = "zolk: the log writer lost 1 line, not written to ";
  std::string cut_line = first.substr(0, first.find('\n') + 1);
  EXPECT_EQ(cut_line.size(), size_t(PIPE_BUF));
  EXPECT_EQ(cut_line, head + long_failure.substr(0, PIPE_BUF - head.size() - 4) + "...\n");

  // What did not fit is told by the next reports, each failure once with its own count.
  report.tell_all();
  const std::string text = first.substr(cut_line.size()) + drain();
  const std::regex line("zolk: the log writer lost (\\d+) lines?, not written to file (\\d+): y{80}");
  int next = 0;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1, ++next) {
    std::smatch m;
    std::string one = text.substr(begin, end - begin);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    EXPECT_EQ(std::stoi(m[2].str()), next);
    EXPECT_EQ(std::stoi(m[1].str()), next + 1);
  }
  EXPECT_EQ(begin, text.size());
  EXPECT_EQ(next, 100);
}

TEST_F(LossReportTest, ManyThreadsMakeOneReportASecond) {
  LossReport report(pipe_.fd());
  constexpr int kThreads = 8, kLosses = 200;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLosses; ++i) {
        report.add(1, "f");
        report.tell_if_due();
      }
    });
  for (auto& t : threads) t.join();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  report.tell_all();

  const std::regex line("zolk: the log writer lost (\\d+) lines?, not written to f");
  size_t reports = 0, lost = 0;
  std::string text = drain();
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::smatch m;
    std::string one = text.substr(begin, end - begin);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    lost += std::stoul(m[1].str());
    ++reports;
  }
  EXPECT_LE(reports, size_t(2 + seconds));  // the first at once, one a second, the rest at the end
  EXPECT_EQ(lost, size_t(kThreads * kLosses));
}

// A terminal whose reader has stalled (an ssh session on a link gone quiet) with room for less
// than a report, three rounds on fresh pseudo-terminals: the report writes what fits and
// returns, an `add` from another thread meanwhile never waits behind it, and once the reader is
// back the next reports finish the line cut short and tell the rest, every count once. Old code
// wrote to a terminal as soon as it polled writable, and waited under its lock until the
// reader had taken the whole report.
TEST(LossReportTerminalTest, AStalledTerminalHoldsNeitherTheReportNorAnAdd) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFailures = 60;  // some 7 KiB of lines: more than one report's write
  auto ready = [](std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::StalledReader terminal(test::StalledReader::Kind::Terminal);
    LossReport report(terminal.fd());
    for (int i = 0; i < kFailures; ++i) report.add(1, "file " + std::to_string(i) + ": " + std::string(80, 'y'));
    terminal.fill();
    ASSERT_TRUE(terminal.free_a_little());

    auto telling = std::async(std::launch::async, [&] { report.tell_all(); });
    std::this_thread::sleep_for(20ms);  // the report has begun its write
    auto adding = std::async(std::launch::async, [&] { report.add(1, "file late"); });
    const bool told = telling.wait_for(5s) == std::future_status::ready;
    const bool added = adding.wait_for(5s) == std::future_status::ready;
    std::string seen;
    for (auto end = Clock::now() + 20s; !(ready(telling) && ready(adding)) && Clock::now() < end;) seen += terminal.drain();
    EXPECT_TRUE(told) << "the report waited for the terminal's reader";
    EXPECT_TRUE(added) << "an add waited behind a report";
    ASSERT_TRUE(ready(telling) && ready(adding));

    for (auto end = Clock::now() + 10s; !seen.ends_with("file late\n") && Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
      seen += terminal.drain();
      report.tell_all();
    }
    std::string expected;
    for (int i = 0; i < kFailures; ++i)
      expected += "zolk: the log writer lost 1 line, not written to file " + std::to_string(i) + ": " +
                  std::string(80, 'y') + "\n";
    expected += "zolk: the log writer lost 1 line, not written to file late\n";
    EXPECT_EQ(seen.substr(seen.find_first_not_of('f')), expected);
  }
}

}  // namespace
}  // namespace zolk::log

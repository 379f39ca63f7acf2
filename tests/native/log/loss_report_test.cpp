// The loss report over an output of the test's own, which takes a report, refuses it for room,
// or fails its write: counts add up per failure and carry to the next report when refused, a
// failed report goes to the sink, and many threads make one report a second. The report's place
// in a real process, on the writer of the program's streams: tests/native/log/logger_test.cpp.
#include "log/loss_report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace zolk::log {
namespace {

using platform::stream_writer::Done;
using platform::stream_writer::Fate;
using platform::stream_writer::Outcome;

// What the report is told by the output it hands its texts to; what was written is kept.
struct FakeOutput {
  std::mutex mu;
  Outcome next;  // the fate of the next text; written whole when Written
  std::string written;
  int texts = 0;
};
FakeOutput g_output;

void to_fake_output(std::string text, Done done) {
  Outcome outcome;
  {
    std::lock_guard lock(g_output.mu);
    outcome = g_output.next;
    if (outcome.fate == Fate::Written) outcome.written = text.size();
    g_output.written += text.substr(0, outcome.written);
    ++g_output.texts;
  }
  done(text, outcome);
}

class LossReportTest : public ::testing::Test {
 protected:
  void SetUp() override { given(Outcome{}); }
  void given(Outcome outcome) {
    std::lock_guard lock(g_output.mu);
    g_output.next = outcome;
    g_output.written.clear();
    g_output.texts = 0;
  }
  std::string written() {
    std::lock_guard lock(g_output.mu);
    return std::exchange(g_output.written, {});
  }
  int texts() {
    std::lock_guard lock(g_output.mu);
    return g_output.texts;
  }
  LossReport report_{&to_fake_output};
};

TEST_F(LossReportTest, ACountTheQueueHadNoRoomForCarriesToTheNextReport) {
  given(Outcome{Fate::NoRoom, 0, {}});
  report_.add(3, "f");
  report_.tell_all();
  EXPECT_EQ(written(), "");

  given(Outcome{});
  report_.add(2, "f");
  report_.add(1, "g");
  report_.tell_all();
  EXPECT_EQ(written(),
            "zolk: the log writer lost 5 lines, not written to f\n"
            "zolk: the log writer lost 1 line, not written to g\n");
}

// Lines being written when the exit's drain ended may yet have landed: they are told apart from
// those lost, never counted with them.
TEST_F(LossReportTest, LinesInDoubtAreToldApartFromLinesLost) {
  report_.add(2, "f", Certainty::InDoubt);
  report_.add(3, "f");
  report_.add(1, "f", Certainty::InDoubt);
  report_.tell_all();
  EXPECT_EQ(written(),
            "zolk: the log writer cannot tell whether 3 lines were written to f\n"
            "zolk: the log writer lost 3 lines, not written to f\n");
}

// Standard error that fails the write, was closed as the library was loaded, or is dropped at
// exit leaves the report to the sink a program installed: each loss told there once. A line the
// stream took in part is the reader's; the sink gets the lines not begun.
TEST_F(LossReportTest, AReportStandardErrorRefusesGoesToTheSink) {
  const std::string first = "zolk: the log writer lost 3 lines, not written to f\n";
  struct Case {
    Outcome outcome;
    std::vector<std::string> to_sink;
  };
  const Case cases[] = {
      {{Fate::Failed, 0, std::make_error_code(std::errc::broken_pipe)},
       {"zolk: the log writer lost 3 lines, not written to f", "zolk: the log writer lost 1 line, not written to g"}},
      {{Fate::ClosedAtLoad, 0, {}},
       {"zolk: the log writer lost 3 lines, not written to f", "zolk: the log writer lost 1 line, not written to g"}},
      {{Fate::Dropped, 0, {}},
       {"zolk: the log writer lost 3 lines, not written to f", "zolk: the log writer lost 1 line, not written to g"}},
      {{Fate::Failed, 10, std::make_error_code(std::errc::broken_pipe)},
       {"zolk: the log writer lost 1 line, not written to g"}},
      {{Fate::Failed, first.size(), std::make_error_code(std::errc::broken_pipe)},
       {"zolk: the log writer lost 1 line, not written to g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fate " + std::to_string(int(c.outcome.fate)) + ", " + std::to_string(c.outcome.written) + " written");
    test::LogCapture capture;
    given(c.outcome);
    report_.add(3, "f");
    report_.add(1, "g");
    report_.tell_all();
    report_.tell_all();
    EXPECT_EQ(capture.texts(platform::LogLevel::Error, "zolk::log"), c.to_sink);
  }
}

TEST_F(LossReportTest, ManyThreadsMakeOneReportASecond) {
  constexpr int kThreads = 8, kLosses = 200;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLosses; ++i) {
        report_.add(1, "f");
        report_.tell_if_due();
      }
    });
  for (auto& t : threads) t.join();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  report_.tell_all();

  const std::regex line("zolk: the log writer lost (\\d+) lines?, not written to f");
  size_t lost = 0;
  std::string text = written();
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::smatch m;
    std::string one = text.substr(begin, end - begin);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    lost += std::stoul(m[1].str());
  }
  EXPECT_LE(texts(), int(2 + seconds));  // the first at once, one a second, the rest at the end
  EXPECT_EQ(lost, size_t(kThreads * kLosses));
}

}  // namespace
}  // namespace zolk::log

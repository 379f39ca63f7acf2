// The write that never waits, on each kind of file standard error can be: with room it takes
// the text whole; a stalled pipe, socket or terminal takes nothing and the call returns at once;
// a FIFO whose reader has gone takes nothing and raises no SIGPIPE; a file keeps the program's
// own offset. How the facade and the loss report use it: log_facade_test.cpp, loss_report_test.cpp.
#include "platform/stderr_note.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "stalled_readers.h"
#include "support.h"

namespace zolk::platform {
namespace {

using namespace std::chrono_literals;
using Kind = test::StalledReader::Kind;

const std::string kText = "zolk: error from zolk::test: a line\n";

TEST(WriteWithoutWaitingTest, AStalledReaderTakesNothingAndHoldsNobody) {
  for (Kind kind : {Kind::Pipe, Kind::Socket, Kind::Terminal}) {
    SCOPED_TRACE("kind " + std::to_string(int(kind)));
    test::StalledReader reader(kind);
    EXPECT_EQ(write_without_waiting(reader.fd(), kText), kText.size());
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 5s; got.size() < kText.size() && std::chrono::steady_clock::now() < end;)
      got += reader.drain();  // a terminal hands the bytes on a little later
    EXPECT_EQ(got, kText);

    reader.fill();
    auto written = std::async(std::launch::async, [&] { return write_without_waiting(reader.fd(), kText); });
    const bool at_once = written.wait_for(5s) == std::future_status::ready;
    while (written.wait_for(10ms) != std::future_status::ready) (void)reader.drain();
    EXPECT_TRUE(at_once) << "the write waited for the reader";
    EXPECT_EQ(written.get(), 0u);
  }
}

TEST(WriteWithoutWaitingTest, AFifoWhoseReaderHasGoneTakesNothing) {
  test::TestDir dir("zolk_stderr_note_");
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(reader);
  EXPECT_EQ(write_without_waiting(writer, kText), 0u);  // a write would have raised SIGPIPE
  ::close(writer);
}

// Standard error sent to a file the program writes too: the note goes where the program's own
// writes end, not over them.
TEST(WriteWithoutWaitingTest, AFileTakesTheTextAtTheProgramsOwnOffset) {
  test::TestDir dir("zolk_stderr_note_");
  const std::string path = (dir.path() / "err").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  EXPECT_EQ(write_without_waiting(fd, kText), kText.size());
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), "before\n" + kText + "after\n");
}

}  // namespace
}  // namespace zolk::platform

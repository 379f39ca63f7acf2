// The write that never waits, on each kind of file standard error can be: with room it takes
// the text whole; a stalled pipe, socket or terminal takes nothing and the call returns at once;
// a FIFO whose reader has gone, or a pipe whose reader leaves during the write, takes nothing
// and raises no SIGPIPE; a file keeps the program's own offset; a child forked meanwhile holds
// none of the write's descriptors. How the facade and the loss report use it:
// log_facade_test.cpp, loss_report_test.cpp.
#include "platform/stderr_note.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "child_test.h"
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

// Run by the test below in a process of its own: in each trial a thread writes to a fresh pipe
// in a loop while this thread closes the pipe's reading side, at a moment that moves across the
// writer's loop from trial to trial, so that some trials close it between the writer's look for
// a reader and its write. In odd trials the writer keeps SIGPIPE blocked and has one pending of
// its own before it writes: it must still be pending after, not taken for one a write raised.
constexpr const char* kTrialsVariable = "ZOLK_STDERR_NOTE_TRIALS";

TEST(WriteWithoutWaitingChild, DISABLED_WritesWhileThePipesReaderLeaves) {
  const char* trials = std::getenv(kTrialsVariable);
  if (!trials) GTEST_SKIP() << "run by WriteWithoutWaitingTest.AReaderLeavingDuringTheWriteRaisesNoSigpipe";
  for (int trial = 0; trial < std::atoi(trials); ++trial) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::atomic<int> writes{0};
    std::atomic<bool> stop{false};
    std::thread writer([&, own_pending = trial % 2 == 1] {
      sigset_t pipe, pending;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      if (own_pending) {
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ::pthread_kill(::pthread_self(), SIGPIPE);
      }
      while (!stop) {
        (void)write_without_waiting(fds[1], kText);
        ++writes;
      }
      if (own_pending) {  // dropped as the thread ends
        ::sigpending(&pending);
        EXPECT_TRUE(sigismember(&pending, SIGPIPE)) << "trial " << trial << ": the thread's own SIGPIPE was taken";
      }
    });
    while (writes < 1 + trial % 16) std::this_thread::yield();
    for (volatile int spin = 0; spin < trial * 37 % 4000;) spin = spin + 1;
    ::close(fds[0]);
    for (const int closed_at = writes; writes < closed_at + 4;) std::this_thread::yield();
    stop = true;
    writer.join();
    ::close(fds[1]);
  }
}

// A native program run as `prog 2>&1 | head` whose notes meet `head` leaving: the SIGPIPE of a
// write to a pipe that lost its reader between the look and the write ended the program (#54).
TEST(WriteWithoutWaitingTest, AReaderLeavingDuringTheWriteRaisesNoSigpipe) {
  const int status = test::ChildTest("WriteWithoutWaitingChild.DISABLED_WritesWhileThePipesReaderLeaves",
                                     {std::string(kTrialsVariable) + "=300"})
                         .wait(std::chrono::seconds(60));
  EXPECT_FALSE(status != -1 && WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// A fork copies every descriptor open at that moment, the one a write to a pipe opens on it for
// the moment of the write too: a daemon forked then would hold its caller's standard error open
// for its whole life (#54). Each child looks for any descriptor on the pipe besides the two the
// test made.
TEST(WriteWithoutWaitingTest, AForkWhileAnotherThreadWritesLeavesTheChildNoDescriptorOfIt) {
  test::StalledReader pipe(Kind::Pipe);
  struct stat made;
  ASSERT_EQ(::fstat(pipe.fd(), &made), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) (void)write_without_waiting(pipe.fd(), kText);  // the pipe fills: it takes nothing then
  });
  int holding = 0;
  for (int fork_number = 0; fork_number < 100; ++fork_number) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // only calls safe after a fork of a threaded process
      for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fd != pipe.fd() && fd != pipe.read_fd() && ::fstat(fd, &st) == 0 && st.st_dev == made.st_dev &&
            st.st_ino == made.st_ino)
          ::_exit(1);
      }
      ::_exit(0);
    }
    int status = -1;
    for (auto end = std::chrono::steady_clock::now() + 10s; ::waitpid(pid, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!test::exited_cleanly(status)) ++holding;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(holding, 0) << "children of 100 that held the write's descriptor";
}

}  // namespace
}  // namespace zolk::platform

// The writer of the program's streams, in forked children whose standard error is a descriptor
// of the test's: each kind of file gets every text whole, a file at the program's own offset; a
// reader that stalls holds no caller, and the exit waits for it only its bound; another writer
// never lands inside a line; a reader gone fails the text and raises no SIGPIPE; a forked child
// writes through a thread of its own and drops what its parent had queued; a stream closed as
// the library loaded is written nowhere. Its users: log_facade_test.cpp, tests/native/log/.
#include "platform/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_test.h"
#include "stalled_readers.h"
#include "support.h"

namespace zolk::platform::stream_writer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = test::StalledReader::Kind;

const std::string kText = "zolk: error from zolk::test: a line\n";

// Runs `body` in a forked child with `fd` as its standard error; the child leaves with what
// `body` returns, through _exit unless `body` exits itself. Its wait status.
template <class Body>
int in_child_writing_to(int fd, Body body, Clock::duration limit = 20s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    ::_exit(body());
  }
  return test::wait_for_child(pid, limit);
}

// Reads `reader` until `expected` bytes came or `limit` passed.
std::string read_until(test::StalledReader& reader, size_t expected, Clock::duration limit = 10s) {
  std::string got;
  for (auto end = Clock::now() + limit; got.size() < expected && Clock::now() < end;) {
    got += reader.drain();
    std::this_thread::sleep_for(1ms);
  }
  return got;
}

// Reads `reader` on a thread of its own, as a reader that keeps up does, until `expected` bytes
// came or `limit` passed.
class Collector {
 public:
  Collector(test::StalledReader& reader, size_t expected)
      : reading_([&reader, expected, this] { got_ = read_until(reader, expected, 30s); }) {}
  std::string text() {
    reading_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread reading_;
};

TEST(StreamWriterTest, EachKindOfStreamGetsEveryTextWhole) {
  for (Kind kind : {Kind::Pipe, Kind::Socket, Kind::Terminal}) {
    SCOPED_TRACE("kind " + std::to_string(int(kind)));
    test::StalledReader reader(kind);
    const std::string long_line = std::string(3 * PIPE_BUF, 'x') + "\n";
    const std::string expected = kText + long_line + kText;
    Collector collected(reader, expected.size());
    const int status = in_child_writing_to(reader.fd(), [&] {
      for (const std::string& text : {kText, long_line, kText}) (void)hand_over(STDERR_FILENO, text);
      return finish_by(Clock::now() + 10s) ? 0 : 1;
    });
    EXPECT_TRUE(test::exited_cleanly(status)) << status;
    const std::string got = collected.text();
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  }
}

// Standard error sent to a file the program writes too: the text goes where the program's own
// writes end, not over them.
TEST(StreamWriterTest, AFileTakesTheTextAtTheProgramsOwnOffset) {
  test::TestDir dir("zolk_stream_writer_");
  const std::string path = (dir.path() / "err").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int status = in_child_writing_to(fd, [] {
    if (::write(STDERR_FILENO, "before\n", 7) != 7) return 2;
    if (write_and_wait(STDERR_FILENO, kText, Clock::now() + 10s).fate != Fate::Written) return 1;
    return ::write(STDERR_FILENO, "after\n", 6) == 6 ? 0 : 2;
  });
  ::close(fd);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), "before\n" + kText + "after\n");
}

// A terminal nobody reads (an ssh session whose link stalled) and a full pipe: four threads
// hand over notes, none waits, what finds the queue full is refused, and the exit gives the
// writer its bound and no more. Old code wrote from the caller's thread, which stayed in a
// terminal's write for good.
TEST(StreamWriterTest, AStalledReaderHoldsNoCallerAndTheExitOnlyItsBound) {
  for (Kind kind : {Kind::Terminal, Kind::Pipe}) {
    SCOPED_TRACE("kind " + std::to_string(int(kind)));
    test::StalledReader reader(kind);
    reader.fill();
    const auto began = Clock::now();
    const int status = in_child_writing_to(reader.fd(), [] {
      std::atomic<int> no_room{0};
      std::vector<std::thread> threads;
      const auto began = Clock::now();
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 20000; ++i)
            (void)hand_over(STDERR_FILENO, kText, [&](std::string_view, const Outcome& outcome) {
              if (outcome.fate == Fate::NoRoom) ++no_room;
            });
        });
      for (auto& t : threads) t.join();
      if (Clock::now() - began > 2s) return 1;  // a caller waited for the reader
      if (no_room == 0) return 2;               // the queue took more than its bound
      const auto exit_began = Clock::now();
      if (finish_by(exit_began + kExitDrain)) return 3;
      if (Clock::now() - exit_began > kExitDrain + 500ms) return 4;
      std::atomic<bool> dropped{false};
      (void)hand_over(STDERR_FILENO, kText, [&](std::string_view, const Outcome& o) { dropped = o.fate == Fate::Dropped; });
      return dropped ? 0 : 5;
    });
    EXPECT_TRUE(test::exited_cleanly(status)) << status;
    EXPECT_LT(Clock::now() - began, 6s);
  }
}

// Another writer of the same stream (the program's prints from another thread) and the library's
// lines, the latter with characters of several bytes, handed over in batches of 40 KiB as a log
// writer's are: on a pipe, a terminal, a Unix stream socket with 8 KiB buffers and a TCP
// connection with the smallest, each of the library's lines arrives whole. Old code wrote a
// terminal in pieces of 128 bytes, between which prints landed; and sent a socket each batch in
// one blocking send, which the socket took piece by piece as room freed (TCP takes a send in part
// even when it polls writable). TCP splits the program's own blocking writes too, once its
// buffer is full, and a line of ours may land between their pieces: only its own lines are the
// library's to keep whole there.
TEST(StreamWriterTest, AnotherWritersOutputNeverLandsInsideALine) {
  const std::string ours = "zolk: " + std::string(300, 'o') + " \u00e9\u00e9\u00e9 " + std::string(300, 'o') + "\n";
  const std::string theirs = "print " + std::string(50, 'p') + "\n";
  constexpr int kBatches = 10, kLinesPerBatch = 64, kPrints = 2000;
  std::string batch;
  for (int i = 0; i < kLinesPerBatch; ++i) batch += ours;
  for (Kind kind : {Kind::Pipe, Kind::Terminal, Kind::Socket, Kind::Tcp}) {
    SCOPED_TRACE("kind " + std::to_string(int(kind)));
    test::StalledReader reader(kind);
    if (kind == Kind::Socket || kind == Kind::Tcp) reader.shrink_buffers(kind == Kind::Tcp ? 4608 : 8192);
    Collector collected(reader, kBatches * batch.size() + kPrints * theirs.size());
    const int status = in_child_writing_to(reader.fd(), [&] {
      std::thread printer([&] {
        for (int i = 0; i < kPrints; ++i)
          if (::write(STDERR_FILENO, theirs.data(), theirs.size()) != ssize_t(theirs.size())) std::abort();
      });
      for (int i = 0; i < kBatches; ++i) (void)hand_over(STDERR_FILENO, batch);
      printer.join();
      return finish_by(Clock::now() + 20s) ? 0 : 1;
    });
    EXPECT_TRUE(test::exited_cleanly(status)) << status;
    const std::string got = collected.text();
    int whole = 0;  // of ours, each begun at a line's start or inside a print cut by TCP
    for (size_t at = 0; (at = got.find(ours, at)) != std::string::npos; at += ours.size()) ++whole;
    EXPECT_EQ(whole, kBatches * kLinesPerBatch);
    if (kind == Kind::Tcp) continue;
    int mine = 0, prints = 0, torn = 0;
    for (size_t begin = 0, end; (end = got.find('\n', begin)) != std::string::npos; begin = end + 1) {
      const std::string line = got.substr(begin, end + 1 - begin);
      if (line == ours) ++mine;
      else if (line == theirs) ++prints;
      else ++torn;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(mine, kBatches * kLinesPerBatch);
    EXPECT_EQ(prints, kPrints);
  }
}

// A text goes to the file the descriptor was open on when it was handed over, or nowhere: the
// program closes standard error and opens a file of its own on the number, while the writer is
// held by a stalled reader. Old code wrote whatever the number was when the writer's turn came,
// into the program's file; a text handed over afterwards goes to that file, as the program's
// standard error now.
TEST(StreamWriterTest, ATextGoesWhereItsStreamWasWhenHandedOverOrNowhere) {
  test::TestDir dir("zolk_stream_writer_");
  const std::string path = (dir.path() / "programs").string();
  test::StalledReader reader(Kind::Pipe);
  reader.fill();
  const int status = in_child_writing_to(reader.fd(), [&] {
    std::atomic<int> failed{0};
    for (int i = 0; i < 3; ++i)
      (void)hand_over(STDERR_FILENO, kText, [&](std::string_view, const Outcome& o) {
        if (o.fate == Fate::Failed && o.error == std::errc::bad_file_descriptor) ++failed;
      });
    ::close(STDERR_FILENO);
    if (::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) != STDERR_FILENO) return 2;
    (void)reader.drain();  // room: the writer's turn comes
    if (write_and_wait(STDERR_FILENO, "the program's own now\n", Clock::now() + 10s).fate != Fate::Written) return 3;
    return failed >= 2 ? 0 : 1;  // the first may have been in its write to the pipe, which goes on
  });
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), "the program's own now\n");
}

// A daemon's ways with descriptors while texts wait behind a stalled reader: it closes every
// descriptor it did not open, keeps a copy of standard error with dup() and runs at its
// descriptor limit. The writer keeps no descriptor in the program's table: nothing but the
// program's own numbers is open on the stream, the copy stays open and the program's, the last
// number the limit allows is the program's to open, and texts handed over after it all come.
// Old code held a descriptor of its own while texts waited: the program's dup took its number
// once closed, the writer, seeing the same pipe there, closed the program's copy when its texts
// were done and lost every later text, and the hold took the program's last descriptor.
TEST(StreamWriterTest, TheWriterKeepsNoDescriptorInTheProgramsTable) {
  test::TestDir dir("zolk_stream_writer_");
  const std::string records = (dir.path() / "records").string();
  test::StalledReader reader(Kind::Pipe);
  reader.fill();
  const int status = in_child_writing_to(reader.fd(), [&] {
    struct stat stream;
    if (::fstat(STDERR_FILENO, &stream) != 0) return 1;
    for (int i = 0; i < 3; ++i) (void)hand_over(STDERR_FILENO, kText);
    for (int fd = 3; fd < 1024; ++fd) {
      struct stat st;
      if (fd != reader.fd() && fd != reader.read_fd() && ::fstat(fd, &st) == 0 && st.st_dev == stream.st_dev &&
          st.st_ino == stream.st_ino)
        return 2;
      if (fd != reader.fd() && fd != reader.read_fd()) ::close(fd);  // the test's own stay
    }
    const int copy = ::dup(STDERR_FILENO);
    rlimit one_left;
    if (copy < 0 || ::getrlimit(RLIMIT_NOFILE, &one_left) != 0) return 3;
    one_left.rlim_cur = rlim_t(std::max({copy, reader.fd(), reader.read_fd()}) + 2);
    if (::setrlimit(RLIMIT_NOFILE, &one_left) != 0) return 3;
    for (int i = 0; i < 3; ++i) (void)hand_over(STDERR_FILENO, kText);
    const int own = ::open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (own < 0) return 4;
    if (!reader.free_a_little()) return 5;  // room: the writer's turn comes
    if (!finish_by(Clock::now() + 5s)) return 5;
    if (::write(own, "record\n", 7) != 7 || ::write(copy, "the program's own\n", 18) != 18) return 6;
    return 0;
  });
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  std::stringstream got;
  got << std::ifstream(records).rdbuf();
  EXPECT_EQ(got.str(), "record\n");
  std::string expected, text;
  for (int i = 0; i < 6; ++i) expected += kText;
  expected += "the program's own\n";
  for (std::string more; !(more = reader.drain()).empty();) text += more;
  EXPECT_TRUE(text.ends_with(expected)) << text.substr(text.size() - std::min(text.size(), expected.size()));
}

// Children forked while texts are written, again and again: none keeps a descriptor of the
// writer's on the stream, which would keep a pipe's reader from its end for the child's life.
// Old code let a text's hold go after the writer's lock: a fork in between left the child a copy
// on a stack no thread of it unwinds (5 to 15 children of 2000).
TEST(StreamWriterTest, NoForkedChildKeepsADescriptorOfTheWritersOnTheStream) {
  test::TestDir dir("zolk_stream_writer_");
  const int fd = ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int status = in_child_writing_to(fd, [fd] {
    ::close(fd);
    struct stat stream;
    if (::fstat(STDERR_FILENO, &stream) != 0) return 1;
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
      writers.emplace_back([&] {
        while (writing) (void)write_and_wait(STDERR_FILENO, kText, Clock::now() + 10s);
      });
    int keeping = 0;
    for (int i = 0; i < 2000; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (int other = 3; other < 1024; ++other) {
          struct stat st;
          if (::fstat(other, &st) == 0 && st.st_dev == stream.st_dev && st.st_ino == stream.st_ino) ::_exit(1);
        }
        ::_exit(0);
      }
      int child = 0;
      if (pid < 0 || ::waitpid(pid, &child, 0) != pid || !WIFEXITED(child)) return 2;
      keeping += WEXITSTATUS(child);
    }
    writing = false;
    for (auto& t : writers) t.join();
    return keeping == 0 ? 0 : 3;
  }, 60s);
  ::close(fd);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// After the exit's drain, a reader that is slow but never stalls for long (a page every 5 ms)
// holds the late texts' callers for the stream's late bound in all. Old code let each wait
// shorter than 10 ms cost that bound nothing: 2000 texts of 2 KB held their callers some 5 s.
TEST(StreamWriterTest, ASlowReaderHoldsLateTextsOnlyTheStreamsLateBound) {
  test::StalledReader reader(Kind::Pipe);
  std::atomic<bool> reading{true};
  std::thread slow([&] {
    for (char page[4096]; reading; std::this_thread::sleep_for(5ms)) (void)!::read(reader.read_fd(), page, sizeof page);
  });
  const int status = in_child_writing_to(reader.fd(), [] {
    if (!finish_by(Clock::now() + kExitDrain)) return 1;
    const std::string line = std::string(2000, 'l') + "\n";
    const auto began = Clock::now();
    for (int i = 0; i < 2000; ++i) (void)hand_over(STDERR_FILENO, line);
    return Clock::now() - began < kLateWait + 1500ms ? 0 : 2;
  });
  reading = false;
  slow.join();
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// A child forked while its parent's exit drains, whose own exit comes later: its drain has a
// deadline of its own. Old code kept the parent's, long past by then, and the child's exit
// dropped every text it had not written yet.
TEST(StreamWriterTest, AChildForkedDuringTheExitsDrainHasADeadlineOfItsOwn) {
  const int status = in_child_writing_to(STDERR_FILENO, [] {
    (void)exit_drain_deadline();  // the parent's exit has begun
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(kExitDrain + 100ms);
      ::_exit(exit_drain_deadline() > Clock::now() ? 0 : 1);
    }
    return test::exited_cleanly(test::wait_for_child(pid, 10s)) ? 0 : 1;
  });
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// `prog 2>&1 | head`, `head` gone: the text fails (EPIPE) and the program is not ended by
// SIGPIPE, which it does not ignore.
TEST(StreamWriterTest, AReaderGoneFailsTheTextAndRaisesNoSigpipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const int status = in_child_writing_to(fds[1], [] {
    ::signal(SIGPIPE, SIG_DFL);
    const Outcome outcome = write_and_wait(STDERR_FILENO, kText, Clock::now() + 10s);
    return outcome.fate == Fate::Failed && outcome.error == std::errc::broken_pipe ? 0 : 1;
  });
  ::close(fds[1]);
  EXPECT_FALSE(status != -1 && WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
}

// A child forked while its parent's writer is stuck on a stalled pipe with texts queued: the
// child's own text goes out through a thread of its own, and none of the parent's follows it.
TEST(StreamWriterTest, AForkedChildWritesThroughAThreadOfItsOwn) {
  test::StalledReader stalled(Kind::Pipe), fresh(Kind::Pipe);
  stalled.fill();
  const int status = in_child_writing_to(stalled.fd(), [&] {
    for (int i = 0; i < 10; ++i) (void)hand_over(STDERR_FILENO, "parent's\n");
    return in_child_writing_to(fresh.fd(), [] {
      return write_and_wait(STDERR_FILENO, kText, Clock::now() + 10s).fate == Fate::Written && finish_by(Clock::now() + 10s) ? 0 : 1;
    });
  });
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  EXPECT_EQ(read_until(fresh, kText.size() + 1, 200ms), kText);
}

// Run by the test below with descriptor 2 closed from the start (`2>&-`): the file the program
// opens next takes that number, and gets nothing of the library's.
TEST(StreamWriterChild, DISABLED_WritesToAStreamClosedAtLoad) {
  const char* file = std::getenv("ZOLK_STREAM_WRITER_FILE");
  if (!file) GTEST_SKIP() << "run by StreamWriterTest.AStreamClosedAtLoadIsWrittenNowhere";
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd != STDERR_FILENO) std::_Exit(2);
  EXPECT_EQ(write_and_wait(STDERR_FILENO, kText, Clock::now() + 5s).fate, Fate::ClosedAtLoad);
  (void)hand_over(STDERR_FILENO, kText);
  EXPECT_TRUE(finish_by(Clock::now() + 5s));
}

TEST(StreamWriterTest, AStreamClosedAtLoadIsWrittenNowhere) {
  test::TestDir dir("zolk_stream_writer_");
  const std::string file = (dir.path() / "programs").string();
  const int status = test::ChildTest("StreamWriterChild.DISABLED_WritesToAStreamClosedAtLoad",
                                     {"ZOLK_STREAM_WRITER_FILE=" + file}, test::ChildStderr{.closed = true})
                         .wait(20s);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace zolk::platform::stream_writer

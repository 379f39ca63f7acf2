// A descriptor FileSystem waits on (a FIFO it reads, a pipe or terminal it appends to) whose
// number the program takes for a file of its own during the wait: however the wait ends (the
// number ready, a time-out, an interruption), that file is left as the program has it, neither
// read, written, cut back nor closed, and the call fails saying so. The log writer's cases:
// tests/native/log/logger_test.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fs/file_system.h"
#include "fs/stopped_terminal.h"
#include "fs/taken_number.h"
#include "platform/runtime/interrupt.h"
#include "support.h"

namespace zolk::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A file the program puts on the number, and the check that it is still open as the program
// left it.
struct OwnFile {
  const char* kind;
  std::function<int(const stdfs::path& waited_on)> open;
  std::function<void(int number)> expect_left_alone;
};

constexpr off_t kOwnBytes = 256 << 10;

// A regular file in the place of the FIFO waited on, written and left at its end as an appender
// leaves it: a number that polls ready at once.
const OwnFile kRegularFile = {
    "a file of its own where the FIFO was",
    [](const stdfs::path& waited_on) {
      stdfs::remove(waited_on);
      const int fd = ::open(waited_on.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string bytes(size_t(kOwnBytes), 'o');
      return fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == kOwnBytes ? fd : -1;
    },
    [](int number) {
      struct stat st;
      ASSERT_EQ(::fstat(number, &st), 0) << "closed";
      EXPECT_EQ(st.st_size, kOwnBytes) << "cut back";
      EXPECT_EQ(::lseek(number, 0, SEEK_CUR), kOwnBytes);
    }};

// An epoll instance, never ready to read or write.
const OwnFile kEpoll = {"an epoll instance",
                        [](const stdfs::path&) { return ::epoll_create1(EPOLL_CLOEXEC); },
                        [](int number) {
                          const int event = ::eventfd(1, EFD_CLOEXEC);
                          epoll_event watched{EPOLLIN, {}};
                          EXPECT_EQ(::epoll_ctl(number, EPOLL_CTL_ADD, event, &watched), 0) << "closed";
                          epoll_event got;
                          EXPECT_EQ(::epoll_wait(number, &got, 1, 0), 1);
                          ::close(event);
                        }};

// A listening socket on loopback, never ready to write.
const OwnFile kListeningSocket = {
    "a listening socket",
    [](const stdfs::path&) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 1) == 0;
      return listening ? fd : -1;
    },
    [](int number) {
      sockaddr_in at{};
      socklen_t size = sizeof at;
      ASSERT_EQ(::getsockname(number, reinterpret_cast<sockaddr*>(&at), &size), 0) << "closed";
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), size), 0);
      pollfd waiting{number, POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
      const int accepted = ::accept4(number, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(accepted, 0);
      for (int fd : {accepted, client})
        if (fd >= 0) ::close(fd);
    }};

// What the call waits on.
enum class Waits { ForAWriter, ForRoomInAFifo, ForAStoppedTerminal };

// Whether the interruption check below says to give up: once the program has the number.
std::atomic<bool> g_give_up = false;

TEST(TakenDescriptorTest, AFileTheProgramPutOnTheNumberDuringAWaitIsLeftToIt) {
  struct Case {
    Waits waits;
    const OwnFile& own;
    bool told_to_give_up;  // otherwise the wait ends ready, or at its limit when the number never is
  };
  const Case cases[] = {
      {Waits::ForAWriter, kRegularFile, false},
      {Waits::ForAWriter, kEpoll, true},
      {Waits::ForRoomInAFifo, kRegularFile, false},
      {Waits::ForAStoppedTerminal, kListeningSocket, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.waits == Waits::ForAWriter ? "read_text" : "append_text") + ", " + c.own.kind);
    test::TestDir dir("zolk_taken_descriptor_");
    FileSystem fs(dir.path());
    std::optional<test::StoppedTerminal> terminal;
    stdfs::path waited_on = dir.path() / "fifo";
    int reader = -1;
    if (c.waits == Waits::ForAStoppedTerminal) {
      terminal.emplace();
      ASSERT_FALSE(terminal->path().empty());
      waited_on = terminal->path();
    } else {
      ASSERT_EQ(::mkfifo(waited_on.c_str(), 0600), 0);
    }
    if (c.waits == Waits::ForRoomInAFifo) reader = ::open(waited_on.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    g_give_up = false;
    std::string failure;
    std::thread call([&] {
      platform::runtime::InterruptCheck check(+[] { return g_give_up.load(); });
      if (c.waits == Waits::ForAWriter) {
        Result<std::string> read = fs.read_text(waited_on);
        failure = read.ok() ? "read \"" + read.value() + "\"" : read.error().display();
      } else {
        // More than a FIFO holds: it takes a part, then the rest waits for room. The limit
        // leaves the program ample time to take the number first.
        Status appended = fs.append_text(waited_on, std::string(128 << 10, 'a'), 1s);
        failure = appended.ok() ? "appended" : appended.error().display();
      }
    });
    const int number = test::take_number(waited_on, reader, [&] { return c.own.open(waited_on); });
    if (c.told_to_give_up) g_give_up = true;
    call.join();
    ASSERT_GE(number, 0);

    const bool read = c.waits == Waits::ForAWriter;
    EXPECT_EQ(failure, std::string(read ? "read_text read" : "append_text write") + " failed: \"" +
                           waited_on.string() + "\" was closed by the program while the " +
                           (read ? "read" : "write") + " waited");
    c.own.expect_left_alone(number);
    ::close(number);
    if (reader >= 0) ::close(reader);
  }
}

}  // namespace
}  // namespace zolk::fs

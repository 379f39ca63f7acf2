// The Redis endpoints' background loop: work handed over runs on its own thread, off the
// caller's, and ending the loop lets it finish within the drain bound, then cuts short the rest.
#include "platform/redis/background.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "core/task.h"
#include "platform/runtime/timer.h"

namespace zolk::platform::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::atomic<bool> ran{false}, slept_through{false}, ended{false};
  std::thread::id thread;
};

Task<void> note_thread(Seen* seen) {
  seen->thread = std::this_thread::get_id();
  seen->ran = true;
  co_return;
}

Task<void> sleep(Seen* seen, std::chrono::milliseconds duration) {
  seen->ran = true;
  seen->slept_through = co_await runtime::sleep_for(duration);
  seen->ended = true;
}

// Writes a byte to its pipe when the coroutine frame that holds it goes.
class SaysWhenDropped {
 public:
  explicit SaysWhenDropped(int fd) : fd_(fd) {}
  SaysWhenDropped(SaysWhenDropped&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~SaysWhenDropped() {
    char dropped = 'x';
    if (fd_ >= 0) (void)::write(fd_, &dropped, 1);
  }

 private:
  int fd_;
};

Task<void> holds(SaysWhenDropped) { co_return; }

bool becomes_true(const std::atomic<bool>& flag) {
  for (Clock::time_point end = Clock::now() + 5s; !flag && Clock::now() < end;) std::this_thread::sleep_for(1ms);
  return flag;
}

// Ending lets what still runs finish for up to the drain bound, then cuts short what is left,
// at once; with nothing running it does not wait. Old code cut everything short at once, also
// work about to finish (a pop's reply read, an entry put back).
TEST(RedisBackgroundTest, WorkRunsOnItsThreadAndEndingCutsShortWhatStillRunsAfterTheDrain) {
  constexpr auto kDrain = 300ms;
  Seen quick, short_one, long_one;
  std::optional<Background> background(std::in_place, kDrain);
  background->spawn(note_thread(&quick));
  background->spawn(sleep(&short_one, 100ms));
  background->spawn(sleep(&long_one, 30s));
  ASSERT_TRUE(becomes_true(quick.ran));
  EXPECT_NE(quick.thread, std::this_thread::get_id());
  ASSERT_TRUE(becomes_true(short_one.ran));
  ASSERT_TRUE(becomes_true(long_one.ran));
  Clock::time_point start = Clock::now();
  background.reset();
  Clock::duration ending = Clock::now() - start;
  EXPECT_TRUE(short_one.slept_through) << "cut short within the drain";
  EXPECT_TRUE(long_one.ended);
  EXPECT_FALSE(long_one.slept_through);
  EXPECT_GE(ending, kDrain);
  EXPECT_LT(ending, 3 * kDrain + 1s);  // slack for ThreadSanitizer on a loaded machine

  // A drain far past what ending an idle background takes, even under ThreadSanitizer.
  constexpr auto kLongDrain = 5s;
  Seen idle;
  background.emplace(kLongDrain);
  background->spawn(note_thread(&idle));
  ASSERT_TRUE(becomes_true(idle.ran));
  start = Clock::now();
  background.reset();
  EXPECT_LT(Clock::now() - start, kLongDrain / 3) << "an idle background waited out its drain";
}

// A child forked from a process whose background runs has no thread behind it: work handed
// over there is dropped at once, so what it holds reports itself rather than waiting for ever.
TEST(RedisBackgroundTest, WorkHandedOverInAForkedChildIsDroppedAtOnce) {
  std::optional<Background> background(std::in_place);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    background->spawn(holds(SaysWhenDropped(pipe_fds[1])));
    ::_exit(0);  // no destructors: the parent's background is not the child's to end
  }
  ::close(pipe_fds[1]);
  pollfd readable{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  char said = 0;
  EXPECT_EQ(::read(pipe_fds[0], &said, 1), 1);
  EXPECT_EQ(said, 'x');
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zolk::platform::redis

// The Redis endpoints' background loop: work handed over runs on its own thread, off the
// caller's, and ending the loop cuts short what still runs, at once.
#include "platform/redis/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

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

Task<void> sleep_long(Seen* seen) {
  seen->ran = true;
  seen->slept_through = co_await runtime::sleep_for(30s);
  seen->ended = true;
}

bool becomes_true(const std::atomic<bool>& flag) {
  for (Clock::time_point end = Clock::now() + 5s; !flag && Clock::now() < end;) std::this_thread::sleep_for(1ms);
  return flag;
}

TEST(RedisBackgroundTest, WorkRunsOnItsThreadAndEndingCutsShortWhatStillRuns) {
  Seen quick, long_one;
  std::optional<Background> background(std::in_place);
  background->spawn(note_thread(&quick));
  background->spawn(sleep_long(&long_one));
  ASSERT_TRUE(becomes_true(quick.ran));
  EXPECT_NE(quick.thread, std::this_thread::get_id());
  ASSERT_TRUE(becomes_true(long_one.ran));
  Clock::time_point start = Clock::now();
  background.reset();
  Clock::duration ending = Clock::now() - start;
  EXPECT_TRUE(long_one.ended);
  EXPECT_FALSE(long_one.slept_through);
  EXPECT_LT(ending, 1s);
}

}  // namespace
}  // namespace zolk::platform::redis

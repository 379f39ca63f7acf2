// Timers: sleeping, fixed-rate ticks and time limits that cancel what they cut short.
#include "platform/runtime/timer.h"

#include <gtest/gtest.h>

#include "run_task.h"


namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Clock::duration elapsed_since(Clock::time_point start) { return Clock::now() - start; }

TEST(TimerTest, IntervalKeepsItsRateAndCatchesUp) {
  auto ticks = []() -> asio::awaitable<std::vector<Clock::duration>> {
    Interval interval(co_await asio::this_coro::executor, 400ms);
    Clock::time_point start = Clock::now();
    std::vector<Clock::duration> at;
    for (int i = 0; i < 3; ++i) {
      co_await interval.tick();
      at.push_back(elapsed_since(start));
    }
    co_await sleep_for(1000ms);  // two ticks missed: they come at once
    Clock::time_point woke = Clock::now();
    co_await interval.tick();
    co_await interval.tick();
    at.push_back(elapsed_since(woke));
    co_return at;
  };
  std::vector<Clock::duration> at = test::run(ticks());
  // A tick that waited would take a whole interval: bounds of half of one (200 ms) leave a
  // loaded machine, or ThreadSanitizer, room on either side.
  EXPECT_LT(at[0], 200ms);
  EXPECT_GE(at[1], 400ms);
  EXPECT_GE(at[2], 800ms);
  EXPECT_LT(at[3], 200ms);  // the two late ticks did not wait
}

TEST(TimerTest, TimeLimitCancelsTheSlowSideOnly) {
  auto race = [](Clock::duration work, Clock::duration limit) -> asio::awaitable<std::optional<bool>> {
    co_return co_await with_timeout(sleep_for(work), limit);
  };
  Clock::time_point start = Clock::now();
  EXPECT_EQ(test::run(race(10s, 20ms)), std::nullopt);
  EXPECT_LT(elapsed_since(start), 1s);
  EXPECT_EQ(test::run(race(1ms, 10s)), std::optional<bool>(true));
}

}  // namespace
}  // namespace zolk::platform::runtime

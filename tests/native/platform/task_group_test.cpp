// The tasks a blocking call spawns end with it, and a group can be waited for.
#include "platform/runtime/task_group.h"

#include <gtest/gtest.h>

#include "platform/runtime/loop.h"
#include "platform/runtime/timer.h"
#include "run_task.h"

namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleeper(Clock::duration d, std::string name, std::string* log) {
  bool slept = co_await sleep_for(d);
  *log += name + (slept ? ":done " : ":cancelled ");
}

TEST(TaskGroupTest, SpawnedTasksEndWhenTheCallEnds) {
  std::string log;
  auto call = [](std::string* log) -> asio::awaitable<Result<int>> {
    spawn(sleeper(1ms, "quick", log));
    spawn(sleeper(10s, "slow", log));
    co_await sleep_for(30ms);
    co_return 7;
  };
  Clock::time_point start = Clock::now();
  Result<int> r = block_on(call(&log));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(log, "quick:done slow:cancelled ");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(current_task_group(), nullptr);
}

TEST(TaskGroupTest, WaitAllReturnsOnceEveryTaskHasEnded) {
  std::string log;
  auto body = [](std::string* log) -> asio::awaitable<int> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(sleeper(20ms, "a", log));
    group.spawn(sleeper(5ms, "b", log));
    co_await group.wait_all();
    *log += "all";
    co_return 0;
  };
  test::run(body(&log));
  // Which sleeper ends first is the timers' to say: each deadline is set as its task starts,
  // which a loaded machine can delay past the other's.
  EXPECT_TRUE(log == "b:done a:done all" || log == "a:done b:done all") << log;
}

}  // namespace
}  // namespace zolk::platform::runtime

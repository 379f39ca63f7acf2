// Per-call loops: a result comes back, a nested blocking call is refused, and an interrupted
// call cancels its tasks, lets them end and asks its check at the promised rate.
#include "platform/runtime/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>

#include "platform/runtime/timer.h"

namespace zolk::platform::runtime {
namespace {

boost::asio::awaitable<Result<int>> answer() { co_return 42; }

boost::asio::awaitable<Result<int>> nested() {
  Result<int> inner = block_on(answer());
  if (!inner.ok()) co_return std::move(inner).error();
  co_return *inner;
}

TEST(LoopTest, BlockOnReturnsTheResult) {
  auto r = block_on(answer());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_FALSE(loop_running_on_this_thread());
}

TEST(LoopTest, NestedBlockingCallIsRefused) {
  auto r = block_on(nested());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kCannotBlockInRuntime);
  EXPECT_TRUE(ensure_can_block().ok());
}

// The check of the test below: says yes from the third question on, counting questions.
int g_questions = 0;
bool third_time_yes() { return ++g_questions >= 3; }

boost::asio::awaitable<void> wait_long(bool* ended) {
  co_await sleep_for(std::chrono::seconds(30));
  *ended = true;
}

boost::asio::awaitable<Result<int>> waits_with_a_helper(bool* helper_ended) {
  spawn(wait_long(helper_ended));
  co_await sleep_for(std::chrono::seconds(30));
  co_return 1;
}

TEST(LoopTest, InterruptedCallCancelsItsTasksAndReturnsAtOnce) {
  g_questions = 0;
  bool helper_ended = false;
  auto start = std::chrono::steady_clock::now();
  Result<int> r = [&] {
    InterruptCheck check(&third_time_yes);
    LoopScope scope;
    Result<int> out = run_to_completion(waits_with_a_helper(&helper_ended));
    EXPECT_TRUE(check.fired());
    return out;
  }();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kInterruptedCall);
  EXPECT_TRUE(helper_ended);  // its sleep was cancelled and it ran to its end
  EXPECT_EQ(g_questions, 3);  // not asked again once it said yes
  // Three questions, one per period: about 300 ms, far from the tasks' 30 s.
  EXPECT_GE(took, 2 * kInterruptCheckPeriod);
  EXPECT_LT(took, 10 * kInterruptCheckPeriod);
  EXPECT_FALSE(interrupted());  // the check went with its call
}

// Yields to its loop over and over for `limit`, as a long reply read in turns does; the yield
// after a cancellation throws, which ends it.
boost::asio::awaitable<Result<int>> keeps_yielding(std::chrono::steady_clock::duration limit) {
  auto loop = co_await boost::asio::this_coro::executor;
  for (auto stop = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < stop;)
    co_await boost::asio::post(loop, boost::asio::use_awaitable);
  co_return 1;
}

// A task that is always ready again still leaves the check its turn at the promised rate.
TEST(LoopTest, ATaskThatKeepsYieldingIsStillInterrupted) {
  g_questions = 0;
  auto start = std::chrono::steady_clock::now();
  Result<int> r = [&] {
    InterruptCheck check(&third_time_yes);
    LoopScope scope;
    return run_to_completion(keeps_yielding(std::chrono::seconds(5)));
  }();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kInterruptedCall);
  EXPECT_EQ(g_questions, 3);
  EXPECT_LT(took, 10 * kInterruptCheckPeriod);
}

}  // namespace
}  // namespace zolk::platform::runtime

// Per-call loops: a result comes back, a nested blocking call is refused, and an interrupted
// call cancels its tasks, lets them end, asks its check at the promised rate and drops only
// what its task failed with after the interruption reached it.
#include "platform/runtime/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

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
  bool slept = co_await sleep_for(std::chrono::seconds(30));
  if (!slept) co_return Error::other("cancelled");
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

bool always_yes() { return true; }

using Clock = std::chrono::steady_clock;

// Holds the loop past the call's first check, then yields: the task's end is queued when the
// check is asked.
boost::asio::awaitable<void> hold_past_the_first_check() {
  for (auto until = Clock::now() + kInterruptCheckPeriod + std::chrono::milliseconds(5); Clock::now() < until;) {
  }
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<int>> ends_with_a_value_at_the_check() {
  co_await hold_past_the_first_check();
  co_return 7;
}

boost::asio::awaitable<Result<int>> fails_at_the_check() {
  co_await hold_past_the_first_check();
  co_return Error::other("no such thing");
}

// Waits until cancelled, then ends with a value: what it did stands.
boost::asio::awaitable<Result<int>> returns_a_value_once_cancelled() {
  co_await sleep_for(std::chrono::seconds(30));
  co_return 8;
}

boost::asio::awaitable<Result<int>> throws_once_cancelled() {
  co_await sleep_for(std::chrono::seconds(30));
  throw std::runtime_error("cancelled");
}

// Hears the interruption itself, as an HTTP transfer's wait does, and fails for it.
boost::asio::awaitable<Result<int>> hears_it_and_fails() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (interrupted()) co_return Error::other("transfer stopped");
  co_return 9;
}

// The check says yes at its first question; the task keeps a value, or an error it made
// before the interruption reached it, and loses only a failure that came after.
TEST(LoopTest, AnInterruptionDropsOnlyAFailureThatCameAfterIt) {
  struct Case {
    const char* name;
    boost::asio::awaitable<Result<int>> (*task)();
    const char* returns;  // the value or the error's text
  } cases[] = {
      {"a value before the give-up", ends_with_a_value_at_the_check, "7"},
      {"an error before the give-up", fails_at_the_check, "no such thing"},
      {"a value after the cancellation", returns_a_value_once_cancelled, "8"},
      {"an exception after the cancellation", throws_once_cancelled, kInterruptedCall},
      {"heard it itself and failed", hears_it_and_fails, kInterruptedCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptCheck check(&always_yes);
    LoopScope scope;
    Result<int> r = run_to_completion(c.task());
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().display(), c.returns);
    EXPECT_TRUE(check.fired());  // heard by the caller's next check
  }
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

// The check of the test below: says yes at once and lets the spawned tasks end at their next
// turn, which was queued before the give-up.
bool g_tasks_may_end = false;
bool end_tasks_and_give_up() { return g_tasks_may_end = true; }

boost::asio::awaitable<void> yields_until_told_to_end() {
  auto loop = co_await boost::asio::this_coro::executor;
  while (!g_tasks_may_end) co_await boost::asio::post(loop, boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<Result<int>> waits_beside_ending_tasks() {
  for (int i = 0; i < 8; ++i) spawn(yields_until_told_to_end());
  co_await sleep_for(std::chrono::seconds(30));
  co_return 1;
}

// The give-up cancels the spawned tasks from a handler of the loop: a cancellation emitted
// from outside one was posted behind the tasks' queued turns and reached each task's signal
// after the task's end had freed it (a segmentation fault in the first rounds).
TEST(LoopTest, GivingUpWhileSpawnedTasksEndFreesNothingInUse) {
  for (int round = 0; round < 10; ++round) {
    g_tasks_may_end = false;
    InterruptCheck check(&end_tasks_and_give_up);
    LoopScope scope;
    Result<int> r = run_to_completion(waits_beside_ending_tasks());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);  // made after the cancellation: kept
  }
}

}  // namespace
}  // namespace zolk::platform::runtime

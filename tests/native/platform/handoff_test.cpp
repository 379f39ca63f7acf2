// Blocking calls on several threads that share a semaphore or a reader-writer lock: every release
// hands the object to a call waiting on another thread's loop, which may end the moment the
// handed-over task has run. Each call must return its own task's value, and the object must
// stay usable (a call whose loop ended early once left a waiter behind that nobody released).
// A call runs to completion through block_on, so each call's loop is built at the same stack
// address as the one before: a late touch of a finished loop lands on the next call's.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/async_rwlock.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/semaphore.h"
#include "support.h"

namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;

constexpr int kThreads = 4;
constexpr int kCallsPerThread = test::kUnderThreadSanitizer ? 2000 : 50000;

asio::awaitable<Result<int>> with_permit(AsyncSemaphore& semaphore, int id) {
  AsyncSemaphore::Permit permit = co_await semaphore.acquire();
  co_return id;
}

asio::awaitable<Result<int>> with_guard(AsyncRwLock& lock, bool write, int id) {
  std::optional<AsyncRwLock::Guard> guard;  // not a conditional expression: g++ 12
  if (write) guard.emplace(co_await lock.write());
  else guard.emplace(co_await lock.read());
  co_return id;
}

// Runs kCallsPerThread blocking calls on each of kThreads threads, `call(thread, id)` making
// call `id`'s task; returns how many calls came back with anything but their own id.
int wrong_results_of_threads(const std::function<asio::awaitable<Result<int>>(int, int)>& call) {
  std::atomic<int> wrong{0};
  auto worker = [&](int thread) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      int id = thread * kCallsPerThread + i;
      Result<int> r = block_on(call(thread, id));
      if (!r || *r != id) ++wrong;
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(worker, t);
  for (auto& w : workers) w.join();
  return wrong.load();
}

TEST(BlockingHandoffTest, SemaphorePermitsHandedToAnotherThreadsCall) {
  AsyncSemaphore semaphore(1);
  EXPECT_EQ(wrong_results_of_threads([&](int, int id) { return with_permit(semaphore, id); }), 0);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(BlockingHandoffTest, WriteGuardsHandedToAnotherThreadsCall) {
  AsyncRwLock lock;
  EXPECT_EQ(wrong_results_of_threads([&](int, int id) { return with_guard(lock, true, id); }), 0);
  // Still free: a waiter left behind by an ended call would hold it for ever.
  EXPECT_EQ(block_on(with_guard(lock, true, 7)).value(), 7);
}

TEST(BlockingHandoffTest, ReadersAdmittedAfterAnotherThreadsWriter) {
  AsyncRwLock lock;
  EXPECT_EQ(wrong_results_of_threads([&](int thread, int id) { return with_guard(lock, thread == 0, id); }), 0);
  EXPECT_EQ(block_on(with_guard(lock, true, 7)).value(), 7);
}

}  // namespace
}  // namespace zolk::platform::runtime

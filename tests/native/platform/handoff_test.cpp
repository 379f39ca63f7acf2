// Blocking calls that share a semaphore or a reader-writer lock, released from another thread:
// every release hands the object to a call waiting on another thread's loop, which may end the
// moment the handed-over task has run. Two shapes: calls on several threads taking turns, and
// calls on one thread whose tasks hand what they took to a thread of no loop that lets go of it
// a little later, as the Redis client's I/O thread hands on a reply (the shape that showed a
// late release every run). Each call must return its own task's value, and the object must
// stay usable (a call whose loop ended early once left a waiter behind that nobody released).
// A call runs to completion through block_on, so each call's loop is built at the same stack
// address as the one before: a late touch of a finished loop lands on the next call's.
// Also: a hand-off whose post throws still lets its loop be destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
using namespace std::chrono_literals;

constexpr int kThreads = 4;
constexpr int kCallsPerThread = test::kUnderThreadSanitizer ? 2000 : 50000;
constexpr int kCallsHandedOn = test::kUnderThreadSanitizer ? 2000 : 100000;

// A thread of no loop that lets go of what a task handed it 20 us after getting it: by then
// the next call waits for it on its own loop.
class Releaser {
 public:
  Releaser() : thread_([this] { run(); }) {}
  ~Releaser() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void hand(std::shared_ptr<void> held) {
    {
      std::lock_guard lock(mu_);
      held_ = std::move(held);
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return held_ || done_; });
      if (!held_) return;
      std::shared_ptr<void> held = std::move(held_);
      lock.unlock();
      for (auto until = std::chrono::steady_clock::now() + 20us; std::chrono::steady_clock::now() < until;) {
      }
      held.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::shared_ptr<void> held_;
  bool done_ = false;
  std::thread thread_;  // last: started once the rest is built
};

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

// Takes what `taking` gives (a permit, a guard), hands it to `releaser` and returns `id`.
template <class Held>
asio::awaitable<Result<int>> hand_on(asio::awaitable<Held> taking, Releaser& releaser, int id) {
  releaser.hand(std::make_shared<Held>(co_await std::move(taking)));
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

// Runs kCallsHandedOn blocking calls on this thread, `call(releaser, id)` making call `id`'s
// task; returns how many calls came back with anything but their own id.
int wrong_results_released_elsewhere(const std::function<asio::awaitable<Result<int>>(Releaser&, int)>& call) {
  Releaser releaser;
  int wrong = 0;
  for (int id = 0; id < kCallsHandedOn; ++id) {
    Result<int> r = block_on(call(releaser, id));
    if (!r || *r != id) ++wrong;
  }
  return wrong;
}

TEST(BlockingHandoffTest, SemaphorePermitsHandedToAnotherThreadsCall) {
  AsyncSemaphore semaphore(1);
  EXPECT_EQ(wrong_results_of_threads([&](int, int id) { return with_permit(semaphore, id); }), 0);
  EXPECT_EQ(wrong_results_released_elsewhere([&](Releaser& r, int id) { return hand_on(semaphore.acquire(), r, id); }), 0);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(BlockingHandoffTest, WriteGuardsHandedToAnotherThreadsCall) {
  AsyncRwLock lock;
  EXPECT_EQ(wrong_results_of_threads([&](int, int id) { return with_guard(lock, true, id); }), 0);
  EXPECT_EQ(wrong_results_released_elsewhere([&](Releaser& r, int id) { return hand_on(lock.write(), r, id); }), 0);
  // Still free: a waiter left behind by an ended call would hold it for ever.
  EXPECT_EQ(block_on(with_guard(lock, true, 7)).value(), 7);
}

TEST(BlockingHandoffTest, ReadersAdmittedAfterAnotherThreadsWriter) {
  AsyncRwLock lock;
  EXPECT_EQ(wrong_results_of_threads([&](int thread, int id) { return with_guard(lock, thread == 0, id); }), 0);
  // Each read waits for the write guard before it, let go of by the other thread.
  EXPECT_EQ(wrong_results_released_elsewhere([&](Releaser& r, int id) { return hand_on(id % 2 ? lock.read() : lock.write(), r, id); }), 0);
  EXPECT_EQ(block_on(with_guard(lock, true, 7)).value(), 7);
}

// A handler whose move fails, as an allocation inside a post may.
struct ThrowsWhenMoved {
  ThrowsWhenMoved() = default;
  ThrowsWhenMoved(ThrowsWhenMoved&&) { throw std::bad_alloc(); }
  void operator()() {}
};

// A hand-off leaves the loop's post gate whatever its post throws: a post left counted as under
// way held the loop's destruction up for ever.
TEST(HomeLoopTest, APostThatThrowsStillLetsTheLoopBeDestroyed) {
  auto loop = std::make_unique<asio::io_context>();
  HomeLoop home(loop->get_executor());
  EXPECT_THROW(std::move(home).post(ThrowsWhenMoved()), std::bad_alloc);
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> done = destroyed->get_future();
  // Detached: a destruction that never ends is left spinning, failing the test, not hanging it.
  std::thread([loop = std::move(loop), destroyed]() mutable {
    loop.reset();
    destroyed->set_value();
  }).detach();
  EXPECT_TRUE(done.wait_for(2s) == std::future_status::ready) << "the destruction still waits for the failed post";
}

}  // namespace
}  // namespace zolk::platform::runtime

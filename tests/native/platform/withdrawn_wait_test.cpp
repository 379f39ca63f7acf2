// Waits for a permit or a lock that are cancelled, by a time limit or by an interruption of
// their blocking call: the queued wait ends then, not when the holder lets go, and leaves the
// object as it was; a writer withdrawn at the head of the queue lets the readers behind it in;
// and releases that race with cancellations on other threads neither lose nor double a permit
// or a guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interrupted_call.h"
#include "platform/runtime/async_rwlock.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_group.h"
#include "platform/runtime/timer.h"
#include "run_task.h"
#include "support.h"

namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a holder keeps, let go of on another thread once the test is done with it, or after
// 2 s at the latest: a wait that never hears its cancellation then ends late, failing the
// test, instead of waiting for ever behind the test's own thread.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(std::shared_ptr<void> held)
      : held_(std::move(held)), thread_([this, done = done_.get_future()] {
          done.wait_for(2s);
          held_.reset();
        }) {}
  ~HeldElsewhere() { let_go(); }

  void let_go() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::shared_ptr<void> held_;
  std::promise<void> done_;
  std::thread thread_;  // last: started once the rest is built
};

template <class Held>
asio::awaitable<Result<int>> once_taken(asio::awaitable<Held> taking) {
  Held held = co_await std::move(taking);
  co_return 1;
}

asio::awaitable<Result<int>> within(Clock::duration limit, asio::awaitable<Result<int>> wait) {
  std::optional<Result<int>> got = co_await with_timeout(std::move(wait), limit);
  if (!got) co_return Error::other("timed out");
  co_return std::move(*got);
}

struct Objects {
  AsyncSemaphore semaphore{1};
  AsyncRwLock lock;
};

// A semaphore's permit, a write and a read guard, each taken outside any loop.
std::shared_ptr<void> permit_of(AsyncSemaphore& s) {
  return std::make_shared<AsyncSemaphore::Permit>(std::move(*s.try_acquire()));
}
std::shared_ptr<void> write_guard_of(AsyncRwLock& l) {
  return std::make_shared<AsyncRwLock::Guard>(test::run(l.write()));
}
std::shared_ptr<void> read_guard_of(AsyncRwLock& l) {
  return std::make_shared<AsyncRwLock::Guard>(test::run(l.read()));
}

// Whether a write comes in at once: nobody holds the lock, and nobody is left queued.
bool lock_is_free(AsyncRwLock& l) { return block_on(within(100ms, once_taken(l.write()))).ok(); }

TEST(WithdrawnWaitTest, ACancelledWaitLeavesTheQueueAtOnce) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(Objects&)> hold;
    std::function<asio::awaitable<Result<int>>(Objects&)> wait;
    std::function<bool(Objects&)> free;  // once the holder has let go
  } cases[] = {
      {"a permit", [](Objects& o) { return permit_of(o.semaphore); },
       [](Objects& o) { return once_taken(o.semaphore.acquire()); },
       [](Objects& o) { return o.semaphore.available() == 1; }},
      {"a read behind a writer", [](Objects& o) { return write_guard_of(o.lock); },
       [](Objects& o) { return once_taken(o.lock.read()); }, [](Objects& o) { return lock_is_free(o.lock); }},
      {"a write behind a reader", [](Objects& o) { return read_guard_of(o.lock); },
       [](Objects& o) { return once_taken(o.lock.write()); }, [](Objects& o) { return lock_is_free(o.lock); }},
  };
  struct Cancel {
    const char* name;
    test::Interrupted<int> (*call)(asio::awaitable<Result<int>>);
    const char* fails_with;
  } cancels[] = {
      {"by a time limit",
       [](asio::awaitable<Result<int>> wait) {
         auto start = Clock::now();
         Result<int> r = block_on(within(50ms, std::move(wait)));
         return test::Interrupted<int>{std::move(r), Clock::now() - start};
       },
       "timed out"},
      {"by an interruption",
       [](asio::awaitable<Result<int>> wait) { return test::interrupted_after(0ms, std::move(wait)); },
       kInterruptedCall},
  };
  for (const Case& c : cases) {
    for (const Cancel& cancel : cancels) {
      SCOPED_TRACE(std::string(c.name) + " " + cancel.name);
      Objects objects;
      HeldElsewhere holder(c.hold(objects));
      test::Interrupted<int> waited = cancel.call(c.wait(objects));
      EXPECT_LT(waited.took, 1s);  // the time limit is 50 ms, the interruption check's period 100 ms
      EXPECT_EQ(waited.result.ok() ? "a value" : waited.result.error().display(), cancel.fails_with);
      holder.let_go();
      EXPECT_TRUE(c.free(objects));
    }
  }
}

TEST(WithdrawnWaitTest, ReadersQueuedBehindAWithdrawnWriterComeIn) {
  AsyncRwLock lock;
  int readers_in = 0;
  bool writer_gave_up = false;
  auto reader = [](AsyncRwLock& lock, int& readers_in) -> asio::awaitable<void> {
    AsyncRwLock::Guard guard = co_await lock.read();
    ++readers_in;
  };
  auto writer = [](AsyncRwLock& lock, bool& gave_up) -> asio::awaitable<void> {
    std::optional<AsyncRwLock::Guard> got = co_await with_timeout(lock.write(), 50ms);
    gave_up = !got;
  };
  auto body = [&]() -> asio::awaitable<void> {
    AsyncRwLock::Guard first = co_await lock.read();
    TaskGroup queued(co_await asio::this_coro::executor);
    queued.spawn(writer(lock, writer_gave_up));  // waits for `first`, and holds back the readers
    queued.spawn(reader(lock, readers_in));
    queued.spawn(reader(lock, readers_in));
    co_await queued.wait_all();  // the readers are in while `first` still reads
  };
  test::run(body(), 2s);
  EXPECT_TRUE(writer_gave_up);
  EXPECT_EQ(readers_in, 2);
  EXPECT_TRUE(lock_is_free(lock));
}

// ---- Releases racing with cancellations ----

constexpr int kThreads = 4;
constexpr int kCallsPerThread = test::kUnderThreadSanitizer ? 500 : 5000;

// Counts a holder in while it lives, whatever ends the holding.
class Inside {
 public:
  explicit Inside(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Inside() { --count_; }

 private:
  std::atomic<int>& count_;
};

struct Tally {
  std::atomic<int> took{0}, timed_out{0}, wrong{0};
};

// Time limits short enough to run out while the object is handed over from another thread,
// and one long enough that the call takes it (under ThreadSanitizer too).
constexpr Clock::duration kLimits[] = {0us, 10us, 30us, 50ms};

// Runs kCallsPerThread blocking calls on each of kThreads threads, call `i` of a thread made by
// `call(thread, i)` under the time limits in turn.
void race_calls_with_time_limits(const std::function<asio::awaitable<Result<int>>(int, int)>& call, Tally& tally) {
  auto worker = [&](int thread) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      Result<int> r = block_on(within(kLimits[i % std::size(kLimits)], call(thread, i)));
      if (r.ok()) ++tally.took;
      else if (r.error().display() == "timed out") ++tally.timed_out;
      else ++tally.wrong;
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(worker, t);
  for (auto& w : workers) w.join();
}

// Holds for a turn of the loop, where a time limit that ran out meanwhile ends the holding.
asio::awaitable<void> a_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<Result<int>> with_a_permit(AsyncSemaphore& semaphore, std::atomic<int>& inside,
                                           std::atomic<int>& clashes) {
  AsyncSemaphore::Permit permit = co_await semaphore.acquire();
  Inside counted(inside);
  if (inside > 2) ++clashes;
  co_await a_turn();
  co_return 1;
}

TEST(WithdrawnWaitTest, PermitsSurviveReleasesRacingWithCancellations) {
  AsyncSemaphore semaphore(2);
  std::atomic<int> inside{0}, clashes{0};
  Tally tally;
  race_calls_with_time_limits([&](int, int) { return with_a_permit(semaphore, inside, clashes); }, tally);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.timed_out, 0);
  EXPECT_GT(tally.took, 0);
  EXPECT_EQ(clashes, 0);
  EXPECT_EQ(semaphore.available(), 2u);
  std::optional<AsyncSemaphore::Permit> one = semaphore.try_acquire(), two = semaphore.try_acquire();
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(semaphore.try_acquire());
}

asio::awaitable<Result<int>> with_a_guard(AsyncRwLock& lock, bool write, std::atomic<int>& readers,
                                          std::atomic<int>& writers, std::atomic<int>& clashes) {
  std::optional<AsyncRwLock::Guard> guard;  // not a conditional expression: g++ 12
  if (write) guard.emplace(co_await lock.write());
  else guard.emplace(co_await lock.read());
  Inside counted(write ? writers : readers);
  if (writers > 1 || (writers == 1 && readers > 0)) ++clashes;
  co_await a_turn();
  co_return 1;
}

TEST(WithdrawnWaitTest, GuardsSurviveReleasesRacingWithCancellations) {
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, clashes{0};
  Tally tally;
  race_calls_with_time_limits(
      [&](int thread, int i) { return with_a_guard(lock, (thread + i) % 3 == 0, readers, writers, clashes); }, tally);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.timed_out, 0);
  EXPECT_GT(tally.took, 0);
  EXPECT_EQ(clashes, 0);
  EXPECT_TRUE(lock_is_free(lock));
}

}  // namespace
}  // namespace zolk::platform::runtime

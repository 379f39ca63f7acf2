// The asynchronous semaphore: never more holders than permits, waiters served in order.
#include "platform/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;

// Holds a permit across three posts back to the loop, so other coroutines run while it holds; the
// permit is given back when `permit` leaves scope at the coroutine's end, just after "-name" is
// logged.
asio::awaitable<void> hold(AsyncSemaphore& sem, std::string name, std::string& log) {
  AsyncSemaphore::Permit permit = co_await sem.acquire();
  log += "+" + name;
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log += "-" + name;
}

TEST(AsyncSemaphoreTest, AdmitsAsManyAsPermitsInArrivalOrder) {
  asio::io_context loop;
  AsyncSemaphore sem(2);
  std::string log;
  // With two permits, a and b acquire at once and c and d queue; a and b each yield three times
  // and log "-" before their release hands the permits to c, then d, in arrival order.
  for (const char* name : {"a", "b", "c", "d"}) asio::co_spawn(loop, hold(sem, name, log), asio::detached);
  loop.run();
  EXPECT_EQ(log, "+a+b-a-b+c+d-c-d");  // c and d wait until a and b let go
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphoreTest, TryAcquireTakesOnlyAFreePermitNobodyWaitsFor) {
  asio::io_context loop;
  AsyncSemaphore sem(1);
  std::optional<AsyncSemaphore::Permit> first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire());
  std::string log;
  asio::co_spawn(loop, hold(sem, "w", log), asio::detached);
  // poll runs only ready handlers, so w reaches acquire and queues without the loop blocking.
  loop.poll();  // w now waits
  first.reset();  // handed straight to w
  // The released permit went straight to the waiting w, so none is free here even though w has not
  // resumed yet.
  EXPECT_FALSE(sem.try_acquire());
  loop.run();
  EXPECT_EQ(log, "+w-w");
  EXPECT_TRUE(sem.try_acquire());
}

// Two threads, each with its own io_context, share one single-permit semaphore; `most` records the
// largest number of holders seen at once, which must stay 1 across all 400 acquisitions.
TEST(AsyncSemaphoreTest, PermitsReturnAcrossThreads) {
  AsyncSemaphore sem(1);
  std::atomic<int> inside{0}, most{0};
  auto worker = [&] {
    asio::io_context loop;
    auto task = [](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& most) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        AsyncSemaphore::Permit permit = co_await sem.acquire();
        int now = ++inside;
        if (now > most) most = now;
        --inside;
      }
    };
    asio::co_spawn(loop, task(sem, inside, most), asio::detached);
    loop.run();
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace zolk::platform::runtime

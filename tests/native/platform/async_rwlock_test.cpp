// The asynchronous reader-writer lock: shared readers, exclusive writers, arrival order.
#include "platform/runtime/async_rwlock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

namespace zolk::platform::runtime {
namespace {

namespace asio = boost::asio;

// Holds the lock across a few turns of the loop, logging entry and exit.
asio::awaitable<void> hold(AsyncRwLock& lock, bool write, std::string name, std::string& log) {
  // Not a conditional expression: g++ 12 destroys a co_await result inside one too early.
  std::optional<AsyncRwLock::Guard> guard;
  if (write) guard.emplace(co_await lock.write());
  else guard.emplace(co_await lock.read());
  log += "+" + name;
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log += "-" + name;
}

TEST(AsyncRwLockTest, ReadersShareWritersExcludeInArrivalOrder) {
  asio::io_context loop;
  AsyncRwLock lock;
  std::string log;
  for (auto [write, name] : {std::pair{false, "r1"}, {false, "r2"}, {true, "w1"}, {false, "r3"}, {true, "w2"}})
    asio::co_spawn(loop, hold(lock, write, name, log), asio::detached);
  loop.run();
  EXPECT_EQ(log, "+r1+r2-r1-r2+w1-w1+r3-r3+w2-w2");
}

}  // namespace
}  // namespace zolk::platform::runtime

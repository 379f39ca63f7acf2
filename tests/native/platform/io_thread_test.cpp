// A background loop runs posted work on its own thread and drains it before it goes.
#include "platform/runtime/io_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/runtime/timer.h"

namespace zolk::platform::runtime {
namespace {

using namespace std::chrono_literals;

TEST(IoThreadTest, RunsWorkElsewhereAndDrainsItOnDestruction) {
  std::thread::id ran_on;
  bool finished = false;
  {
    IoThread io;
    boost::asio::co_spawn(io.executor(), [](std::thread::id* ran_on, bool* finished) -> boost::asio::awaitable<void> {
      *ran_on = std::this_thread::get_id();
      co_await sleep_for(20ms);
      *finished = true;
    }(&ran_on, &finished), boost::asio::detached);
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zolk::platform::runtime

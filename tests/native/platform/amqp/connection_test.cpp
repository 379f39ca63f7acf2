// A connection's I/O thread held up past a call's limit: the caller gets the time-out and
// its loop may end at once; the late result is dropped, and the connection serves the next
// call. Against the RabbitMQ on 127.0.0.1:5672.
#include "platform/amqp/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "run_task.h"

namespace zolk::platform::amqp {
namespace {

using test::run;

TEST(AmqpConnectionTest, ACallHeldUpPastItsLimitTimesOutAndTheLateResultIsDropped) {
  // The limit of a call is twice the connection's time-out and a second: 1.2 s here.
  auto connection = run(Connection::open("amqp://guest:guest@127.0.0.1:5672/%2F?connection_timeout=100"));
  ASSERT_TRUE(connection.ok()) << connection.error().display();
  connection.value()->post([](Session&) { std::this_thread::sleep_for(std::chrono::milliseconds(1600)); });

  std::function<Result<int>(Session&)> seven = [](Session&) { return Result<int>(7); };
  auto start = std::chrono::steady_clock::now();
  Result<int> late = run(connection.value()->call<int>(seven));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().display(), "timed out waiting for the AMQP connection");
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  Result<int> next = run(connection.value()->call<int>(seven));
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next.value(), 7);
}

}  // namespace
}  // namespace zolk::platform::amqp

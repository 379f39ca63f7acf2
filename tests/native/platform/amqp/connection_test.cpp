// A connection's I/O thread held up past a call's limit: the caller gets the time-out, told
// apart from its work's own failures by the flag the wait sets, not by the text; its loop may
// end at once; the late result is dropped, and the connection serves the next call. Logged in
// at a fake broker (tests/native/queue/fake_amqp_broker.h), which answers at once: the short
// time-out under test is no limit a loaded broker's login could run past.
#include "platform/amqp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "queue/fake_amqp_broker.h"
#include "run_task.h"

namespace zolk::platform::amqp {
namespace {

using test::run;

TEST(AmqpConnectionTest, ACallHeldUpPastItsLimitTimesOutAndTheLateResultIsDropped) {
  test::FakeAmqpBroker broker;
  // The limit of a call is twice the connection's time-out and a second: 1.5 s here.
  auto connection = run(Connection::open(broker.uri() + "?connection_timeout=250"));
  ASSERT_TRUE(connection.ok()) << connection.error().display();
  // The work is held past twice that limit, the bound the wait is held to below (room for
  // ThreadSanitizer and a loaded machine), so that a wait for the work itself fails the check.
  auto held = std::make_shared<std::atomic<bool>>(true);
  connection.value()->post([held](Session&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    *held = false;
  });

  std::function<Result<int>(Session&)> seven = [](Session&) { return Result<int>(7); };
  bool gave_up = false;
  auto start = std::chrono::steady_clock::now();
  Result<int> late = run(connection.value()->call<int>(seven, {}, &gave_up));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().display(), "timed out waiting for the AMQP connection");
  EXPECT_TRUE(gave_up);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  while (*held) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // else the calls below wait too

  // A failure of the work itself, whatever its text, is not the wait's.
  for (const char* text : {Connection::kCallTimedOut, kWaitCancelled}) {
    std::function<Result<int>(Session&)> fails = [text](Session&) { return Result<int>(Error::other(text)); };
    gave_up = false;
    Result<int> failed = run(connection.value()->call<int>(fails, {}, &gave_up));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), text);
    EXPECT_FALSE(gave_up) << text;
  }

  Result<int> next = run(connection.value()->call<int>(seven));
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next.value(), 7);
}

}  // namespace
}  // namespace zolk::platform::amqp

// Blocking calls on the AMQP queue told to give up (Ctrl-C in Python) end within the promised
// check period however long the broker takes, and leave the queue working. Against the
// RabbitMQ on 127.0.0.1:5672, through a proxy where the broker's answer must not come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "amqp_support.h"
#include "platform/runtime/interrupt.h"
#include "platform/runtime/loop.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;
using Clock = std::chrono::steady_clock;
using platform::runtime::kInterruptedCall;
using std::chrono::milliseconds;

Clock::time_point g_interrupt_at;
bool interrupt_due() { return Clock::now() >= g_interrupt_at; }

// Runs `task` as a blocking call told to give up 200 ms after it began; how long it took.
template <class T>
Clock::duration interrupted(Task<Result<T>> task, std::string* outcome) {
  auto start = Clock::now();
  g_interrupt_at = start + milliseconds(200);
  platform::runtime::InterruptCheck check(&interrupt_due);
  *outcome = error_of(platform::runtime::block_on(std::move(task)));
  return Clock::now() - start;
}

// No message comes, and none that comes later is lost to the receive that gave up: the next
// receive gets it. (Were the interruption unheard, pika's message after 3 s would end it.)
TEST(AmqpInterruptTest, AnInterruptedReceiveOnAnEmptyQueueEndsAndTheNextGetsTheMessage) {
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name);
  ASSERT_TRUE(queue);
  auto consumer = test::run(queue->create_consumer("interrupted")).value();
  std::atomic<bool> returned{false};
  std::thread rescue([&] {
    for (int i = 0; i < 30 && !returned.load(); ++i) std::this_thread::sleep_for(milliseconds(100));
    if (!returned.load()) peer("publish " + cleanup.name, to_json(message("rescue")).value() + "\n");
  });

  std::string outcome;
  Clock::duration took = interrupted(consumer->receive(), &outcome);
  returned.store(true);
  rescue.join();
  EXPECT_EQ(outcome, kInterruptedCall);
  EXPECT_LT(took, milliseconds(1000));

  QueueMessage later = message("later");
  auto producer = test::run(queue->create_producer()).value();
  ASSERT_EQ(error_of(test::run(producer->send(later))), "success");
  EXPECT_EQ(receive(*consumer), later);
}

// A send waiting for the broker's confirm (swallowed here; it would fail after 5 s) ends at
// the interruption, and the connection carries the next send and receive.
TEST(AmqpInterruptTest, AnInterruptedSendWaitingForItsConfirmEndsAndTheQueueStillWorks) {
  test::TcpProxy proxy(5672);
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name, proxy.amqp_uri("?connection_timeout=5000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();

  proxy.swallow_replies();
  std::string outcome;
  Clock::duration took = interrupted(producer->send(message("unconfirmed")), &outcome);
  EXPECT_EQ(outcome, kInterruptedCall);
  EXPECT_LT(took, milliseconds(1000));

  proxy.pass_replies();
  QueueMessage next = message("next");
  ASSERT_EQ(error_of(test::run(producer->send(next))), "success");
  auto consumer = test::run(queue->create_consumer("after")).value();
  QueueMessage first = receive(*consumer);  // the interrupted send may have reached the queue
  if (first.id != next.id) first = receive(*consumer);
  EXPECT_EQ(first, next);
}

}  // namespace
}  // namespace zolk::queue::backends

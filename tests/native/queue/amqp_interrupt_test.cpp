// A blocking send on the AMQP queue told to give up (Ctrl-C in Python) ends within the
// promised check period however long the broker takes, and leaves the queue working. Against
// the RabbitMQ on 127.0.0.1:5672, through a proxy where the broker's answer must not come. (An
// interrupted receive is a case of the backends' table, queue_contract_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>

#include "amqp_support.h"
#include "interrupted_call.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;
using platform::runtime::kInterruptedCall;
using std::chrono::milliseconds;

// A send waiting for the broker's confirm (swallowed here; it would fail after 5 s) ends at
// the interruption, and the connection carries the next send and receive.
TEST(AmqpInterruptTest, AnInterruptedSendWaitingForItsConfirmEndsAndTheQueueStillWorks) {
  test::TcpProxy proxy(5672);
  QueueCleanup cleanup{unique_name()};
  auto queue = open_queue(cleanup.name, proxy.amqp_uri("?connection_timeout=5000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();

  proxy.swallow_replies();
  test::Interrupted<void> sent = test::interrupted_after(milliseconds(200), producer->send(message("unconfirmed")));
  EXPECT_EQ(error_of(sent.result), kInterruptedCall);
  EXPECT_LT(sent.took, milliseconds(1000));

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

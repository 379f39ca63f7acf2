// AMQP writes over a link that stops taking bytes (a stalled link, a broker under a resource
// alarm), played by a relay holding every byte (tcp_proxy.h), against the RabbitMQ on
// 127.0.0.1:5672: a send whose message the broker takes nothing of fails after the
// connection's time-out and the connection with it (the next send fails at once), and a
// process exits within the stated bound whether its sends were cut short on such a link or its
// closing connection's thread is held longer than any time-out. Each exit runs in a process of
// its own (child_test.h), started without a fork, so ThreadSanitizer runs these tests too.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "amqp_support.h"
#include "child_test.h"
#include "interrupted_call.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace amqp_test;
using platform::amqp::Connection;
using std::chrono::milliseconds;

constexpr const char* kQueueVariable = "ZOLK_TEST_STALLED_QUEUE";
constexpr const char* kLeavingMark = "leaving main at ";

// Past what the relay and both ends' socket buffers hold on loopback (about 4 MiB, by the
// sender's largest buffer), writing such bodies stalls.
QueueMessage big_message(size_t bytes) { return QueueMessage::create(std::vector<uint8_t>(bytes, 'x')); }

int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // the same clock in every process
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST(AmqpStallTest, ASendTheBrokerTakesNothingOfFailsAfterTheTimeOutAndTheConnectionWithIt) {
  QueueCleanup cleanup{unique_name()};
  test::TcpProxy proxy(5672);
  auto queue = open_queue_patiently(cleanup.name, proxy.amqp_uri("?connection_timeout=2000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();
  ASSERT_EQ(error_of(test::run(producer->send(message("taken")))), "success");

  proxy.hold(std::chrono::seconds(6));  // past the send's failure; the relay ends once it is over
  // The kernel gives up at its first zero-window probe past the time-out, later still under
  // ThreadSanitizer and load; the text says it came before the call's own limit of 5 s
  // ("timed out waiting for the AMQP connection").
  std::string failure = error_of(test::run(producer->send(big_message(8 << 20))));
  EXPECT_EQ(failure, "RabbitMQ error: the broker took nothing written to it within the connection's time-out");
  EXPECT_EQ(error_of(test::run(producer->send(message("after")))),
            "RabbitMQ error: the broker took nothing written to it within the connection's time-out");
}

void say_leaving() { std::fprintf(stderr, "%s%lld\n", kLeavingMark, static_cast<long long>(monotonic_ns())); }

// Six 4 MiB sends cut short at 300 ms each on a link the relay holds, then main returns: the
// connection closes at exit. The relay is left running through the exit, as a link would.
TEST(AmqpStalledExit, DISABLED_SendsCutShortThenLeavesMain) {
  const char* name = std::getenv(kQueueVariable);
  ASSERT_NE(name, nullptr);
  auto* relay = new test::TcpProxy(5672);  // leaked on purpose: it holds the link until the end
  auto queue = open_queue_patiently(name, relay->amqp_uri("?connection_timeout=1000"));
  ASSERT_TRUE(queue);
  auto producer = test::run(queue->create_producer()).value();
  ASSERT_EQ(error_of(test::run(producer->send(message("taken")))), "success");

  relay->hold(std::chrono::seconds(120));
  for (int i = 0; i < 6; ++i) {
    auto sent = test::interrupted_after(milliseconds(300), producer->send(big_message(4 << 20)));
    EXPECT_FALSE(sent.result.ok());
  }
  producer.reset();
  queue.reset();
  say_leaving();
}

// The connection's thread is held, as it closes at exit, in a wait on its socket that nothing
// ends (as a write on a link that trickles would hold it): the exit's own bound ends it.
TEST(AmqpStalledExit, DISABLED_ThreadHeldOnItsSocketThenLeavesMain) {
  std::shared_ptr<Connection> connection =
      test::ok(test::run(Connection::open(std::string(kBroker) + "?connection_timeout=1000&heartbeat=0")));
  connection->post([](platform::amqp::Session& session) {
    pollfd hangs_up{amqp_get_sockfd(session.raw()), POLLIN, 0};  // the broker sends nothing
    ::poll(&hangs_up, 1, -1);
  });
  connection.reset();
  say_leaving();
}

// The stated bound: twice the longest connection time-out (1 s here) and a second, then one
// more second for connections cut at that point. A process start, ThreadSanitizer's own exit
// and a loaded machine come on top, so the exit is held to 2.5 times that: still far below
// the relay's hold and the child's wait of 60 s, which an unbounded exit would reach.
constexpr std::chrono::seconds kStatedExitBound(4);

TEST(AmqpStallTest, AProcessWhoseConnectionIsStuckClosingExitsWithinTheBound) {
  for (const char* child_test : {"AmqpStalledExit.DISABLED_SendsCutShortThenLeavesMain",
                                 "AmqpStalledExit.DISABLED_ThreadHeldOnItsSocketThenLeavesMain"}) {
    SCOPED_TRACE(child_test);
    QueueCleanup cleanup{unique_name()};
    auto err = std::filesystem::temp_directory_path() / ("zolk-stalled-exit-" + cleanup.name);
    test::ChildTest child(child_test, {std::string(kQueueVariable) + "=" + cleanup.name}, {.file = err});
    int status = child.wait(std::chrono::seconds(60));
    int64_t ended = monotonic_ns();

    std::ifstream lines(err);
    std::string line, said;
    int64_t leaving = 0;
    while (std::getline(lines, line)) {
      said += line + "\n";
      if (line.starts_with(kLeavingMark)) leaving = std::stoll(line.substr(std::string(kLeavingMark).size()));
    }
    std::filesystem::remove(err);
    EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status << "; the child said:\n" << said;
    EXPECT_GT(leaving, 0) << said;
    EXPECT_LT(std::chrono::nanoseconds(ended - leaving), kStatedExitBound * 5 / 2);
  }
}

}  // namespace
}  // namespace zolk::queue::backends

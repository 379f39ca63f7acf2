// Thread owners in a forked child. A pre-fork server's worker is the child of a process whose
// Redis and AMQP connections run on threads the child does not have: it starts and joins
// threads of its own (which take over the memory the parent's threads had), lets go of its
// copies of the parent's objects and leaves by exit(). It must end cleanly and leave the
// parent's connections working, and what it opens itself works as in any process. The
// server runs in a process of its own (child_test.h), so that exit() meets only what it made.
// Not for ThreadSanitizer, which ends a child that starts threads after a fork.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "child_test.h"
#include "platform/amqp/connection.h"
#include "platform/random.h"
#include "platform/redis/client.h"
#include "queue/backends/redis.h"
#include "queue/fake_amqp_broker.h"
#include "run_task.h"

namespace zolk {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;

constexpr const char* kRedis = "redis://127.0.0.1:6379/7";
constexpr const char* kRabbitMQ = "amqp://guest:guest@127.0.0.1:5672/%2F";
constexpr int kWorkers = 12;

// What the server made before forking, each still in use.
struct Server {
  std::unique_ptr<queue::QueueProducer> producer;
  std::unique_ptr<queue::QueueConsumer> consumer;  // its Redis background thread runs
  std::optional<platform::redis::Client> client;   // its I/O thread runs
  std::shared_ptr<platform::amqp::Connection> connection;
};

std::string ping(const platform::redis::Client& client) {
  Result<platform::redis::Reply> reply = run(client.execute(platform::redis::Command({"PING"})));
  if (!reply) return reply.error().display();
  auto text = reply->optional_text();
  return text && *text ? **text : "not a text";
}

// A worker's life: threads of its own, the server's objects let go, then exit(). The first
// worker also uses a Redis client of its own and leaves an AMQP connection of its own closing,
// its I/O thread still busy: the exit waits for it to close. Exit status 3: its client failed.
[[noreturn]] void work_then_exit(int worker, Server& server, const std::string& own_broker) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] {});
  for (auto& thread : threads) thread.join();
  server = Server();
  if (worker == 0) {
    auto own = run(platform::redis::Client::connect(platform::redis::parse_url(kRedis).value()));
    if (!own || ping(*own) != "PONG") std::exit(3);
    auto connection = run(platform::amqp::Connection::open(own_broker));
    if (!connection.ok()) std::exit(3);
    connection.value()->post([](platform::amqp::Session&) { std::this_thread::sleep_for(300ms); });
  }
  std::exit(0);
}

// The child's wait status, or -1 when it had not ended within `limit` (it is killed).
int wait_status(pid_t child, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

TEST(ForkServer, DISABLED_ForksWorkersWhileItsConnectionsRun) {
  queue::backends::RedisQueue queue("zolk:test:fork:" + std::to_string(platform::random_u64()),
                                    platform::redis::parse_url(kRedis).value());
  Server server;
  server.producer = ok(run(queue.create_producer()));
  server.consumer = ok(run(queue.create_consumer("server")));
  ASSERT_TRUE(run(server.producer->send(queue::QueueMessage::create({1, 2, 3}))).ok());
  auto received = ok(run(server.consumer->receive()));
  ASSERT_TRUE(received);
  ASSERT_TRUE(run(server.consumer->ack(received->id)).ok());
  server.client = ok(run(platform::redis::Client::connect(platform::redis::parse_url(kRedis).value())));
  server.connection = ok(run(platform::amqp::Connection::open(kRabbitMQ)));
  test::FakeAmqpBroker own_broker;  // the first worker's

  for (int worker = 0; worker < kWorkers; ++worker) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) work_then_exit(worker, server, own_broker.uri());
    int status = wait_status(child, 10s);
    EXPECT_TRUE(test::exited_cleanly(status)) << "worker " << worker << ", wait status " << status;
  }
  EXPECT_EQ(own_broker.connection_closes(), std::vector<uint16_t>{200});
  EXPECT_EQ(ping(*server.client), "PONG");
  std::function<Result<bool>(platform::amqp::Session&)> connected = [](platform::amqp::Session& s) {
    return Result<bool>(s.connected());
  };
  Result<bool> up = run(server.connection->call<bool>(connected));
  EXPECT_TRUE(up.ok() && up.value()) << "the server's AMQP connection was lost";
}

TEST(ForkTest, WorkersForkedWhileConnectionsRunEndCleanlyAndLeaveThemAlone) {
  int status = test::ChildTest("ForkServer.DISABLED_ForksWorkersWhileItsConnectionsRun", {}).wait(90s);
  EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
}

}  // namespace
}  // namespace zolk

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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cache/backends/hybrid.h"
#include "child_test.h"
#include "net_peers.h"
#include "platform/amqp/connection.h"
#include "platform/random.h"
#include "platform/redis/client.h"
#include "platform/runtime/fork_generation.h"
#include "queue/backends/amqp.h"
#include "queue/backends/redis.h"
#include "queue/fake_amqp_broker.h"
#include "queue/manager.h"
#include "run_task.h"

namespace zolk {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;

// A database no other test counts the keys of (the two-tier cache's test counts those of 7).
constexpr const char* kRedis = "redis://127.0.0.1:6379/15";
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

TEST(ForkTest, AStampTellsAForkedChildFromTheProcessThatMadeIt) {
  platform::runtime::ForkStamp parents;
  pid_t child = ::fork();
  if (child == 0) {
    platform::runtime::ForkStamp own;
    ::_exit(parents.forked_since() && !own.forked_since() ? 0 : 1);
  }
  EXPECT_TRUE(test::exited_cleanly(wait_status(child, 5s)));
  EXPECT_FALSE(parents.forked_since());
}

// What a child draws after the fork must differ from what the forking thread draws next
// (identifiers are covered by random_test.cpp).
TEST(ForkTest, AChildDrawsRandomNumbersOfItsOwn) {
  (void)platform::random_u64();  // this thread's generator in use
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    uint64_t drawn = platform::random_u64();
    ::_exit(::write(pipe_fds[1], &drawn, sizeof drawn) == sizeof drawn ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  uint64_t childs = 0;
  EXPECT_EQ(::read(pipe_fds[0], &childs, sizeof childs), ssize_t(sizeof childs));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(test::exited_cleanly(wait_status(child, 5s)));
  EXPECT_NE(childs, platform::random_u64());
}

// ---- A child's calls on its parent's objects ----

// One call a child makes on an object of its parent's, and the failure it must meet at once.
struct ParentsObjectCall {
  std::string what;
  std::function<Status()> call;
  std::string failure;
};

template <class T>
Status status_of(Result<T> result) {
  if (!result) return std::move(result).error();
  return Status{};
}

std::string opened_before_fork(const std::string& what) {
  return what + " was opened by the parent process before fork(); a forked child must open its own";
}

// In a forked child: makes each call, which must fail with its text well within a second.
// Exit status 0 when all do; each that does not is told on standard error.
[[noreturn]] void call_each_then_exit(const std::vector<ParentsObjectCall>& calls) {
  int status = 0;
  for (const ParentsObjectCall& c : calls) {
    auto start = std::chrono::steady_clock::now();
    Status outcome = c.call();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string seen = outcome ? "success" : outcome.error().text();
    if (seen == c.failure && took < 500ms) continue;
    std::fprintf(stderr, "%s: \"%s\" after %lld ms\n", c.what.c_str(), seen.c_str(), static_cast<long long>(took.count()));
    status = 1;
  }
  ::_exit(status);
}

// Forks a child that makes the calls; its wait status, or -1 when it hung.
int status_of_child_calling(const std::vector<ParentsObjectCall>& calls) {
  pid_t child = ::fork();
  if (child == 0) call_each_then_exit(calls);
  return child < 0 ? -1 : wait_status(child, 5s);
}

// The parent's own thread keeps calling the client meanwhile: a child's request sent on the
// parent's connection would take one of its replies (or hang on a lock copied while held).
TEST(ForkTest, AChildsCallOnItsParentsRedisClientFailsAtOnceAndTheParentGetsItsOwnReplies) {
  platform::redis::Client client = ok(run(platform::redis::Client::connect(platform::redis::parse_url(kRedis).value())));
  std::string suffix = std::to_string(platform::random_u64());
  std::string parents_key = "zolk:test:fork:parent:" + suffix, childs_key = "zolk:test:fork:child:" + suffix;
  ok(run(client.execute(platform::redis::Command({"SET", parents_key, "parent's", "EX", "60"}))));
  ok(run(client.execute(platform::redis::Command({"SET", childs_key, "child's", "EX", "60"}))));

  std::atomic<bool> done{false};
  std::vector<std::string> wrong;  // the parent thread's replies that were not its own
  std::thread parent([&] {
    while (!done.load()) {
      Result<platform::redis::Reply> reply = run(client.execute(platform::redis::Command({"GET", parents_key})));
      std::string seen = !reply ? reply.error().text() : reply->optional_text().value().value_or("nil");
      if (seen != "parent's") wrong.push_back(seen);
    }
  });
  std::vector<ParentsObjectCall> get = {{"GET", [&] { return status_of(run(client.execute(platform::redis::Command({"GET", childs_key})))); },
                                         opened_before_fork("the Redis client for 127.0.0.1:6379")}};
  for (int child = 0; child < 10; ++child) {
    int status = status_of_child_calling(get);
    EXPECT_TRUE(test::exited_cleanly(status)) << "child " << child << ", wait status " << status;
  }
  done.store(true);
  parent.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong replies, the first " << wrong.front();
  ok(run(client.execute(platform::redis::Command({"DEL", parents_key, childs_key}))));
}

queue::QueueConfig manager_settings(queue::QueueBackendType backend, std::string connection_string) {
  queue::QueueConfig settings;
  settings.backend_type = backend;
  settings.connection_string = std::move(connection_string);
  return settings;
}

// Messages whose ids are `length` characters long and differ in their last four only.
std::vector<queue::QueueMessage> long_id_messages(int count, size_t length) {
  std::vector<queue::QueueMessage> messages;
  for (int i = 0; i < count; ++i) {
    queue::QueueMessage m = queue::QueueMessage::create({});
    m.id = std::string(length - 4, 'x') + std::to_string(10000 + i).substr(1);
    messages.push_back(std::move(m));
  }
  return messages;
}

TEST(ForkTest, AChildsCallsOnItsParentsQueuesAndConnectionsFailAtOnce) {
  std::string name = "zolk:test:fork:" + std::to_string(platform::random_u64());
  queue::backends::RedisQueue redis_queue(name, platform::redis::parse_url(kRedis).value());
  std::unique_ptr<queue::QueueProducer> redis_producer = ok(run(redis_queue.create_producer()));
  ASSERT_TRUE(run(redis_producer->send(queue::QueueMessage::create({1}))).ok());
  std::shared_ptr<queue::backends::RabbitMQQueue> amqp_queue = ok(run(queue::backends::RabbitMQQueue::open(name, kRabbitMQ)));
  std::unique_ptr<queue::QueueProducer> amqp_producer = ok(run(amqp_queue->create_producer()));
  std::unique_ptr<queue::QueueConsumer> amqp_consumer = ok(run(amqp_queue->create_consumer("parent")));
  std::shared_ptr<platform::amqp::Connection> connection = ok(run(platform::amqp::Connection::open(kRabbitMQ)));
  // A receive of the parent's is blocked on the server, its permit held, when the child is made.
  queue::backends::RedisQueue empty(name + ":empty", platform::redis::parse_url(kRedis).value());
  std::unique_ptr<queue::QueueConsumer> redis_consumer = ok(run(empty.create_consumer("parent")));
  std::thread receiving([&] { (void)run(redis_consumer->receive()); });
  std::this_thread::sleep_for(200ms);

  // A create_queue of the parent's is connecting, the registry's lock held, to a server that
  // accepts and never answers its SELECT.
  std::optional<test::Listener> silent(std::in_place, test::Listener::Mode::Silent);
  queue::QueueManager redis_manager(
      manager_settings(queue::QueueBackendType::Redis, "redis://127.0.0.1:" + std::to_string(silent->port()) + "/7"));
  queue::QueueManager amqp_manager(manager_settings(queue::QueueBackendType::RabbitMQ, kRabbitMQ));
  std::thread creating([&] { (void)run(redis_manager.create_queue(name)); });
  // And a pooled connection is being opened to it, the pool's lock held.
  queue::QueueConnectionPool redis_pool(queue::QueueBackendType::Redis,
                                        "redis://127.0.0.1:" + std::to_string(silent->port()) + "/7", 4);
  std::thread pooling([&] { (void)run(redis_pool.get_connection()); });
  for (auto end = std::chrono::steady_clock::now() + 5s; silent->accepted() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(silent->accepted(), 2);

  // Threads of the parent's keep the AMQP consumer's list of tags locked most of the time: each
  // gives back a message never received, whose id differs from those of the many deliveries
  // listed only at its end, so that each search compares them all in full. The child is made
  // while one of them holds the lock in most runs (9 of 10 measured; the rest find it free).
  // Ids of 512 bytes: with 16 KiB ones the threads waited outside the lock for the allocator's
  // locks, which fork() takes, and the child found it free every time.
  std::vector<queue::QueueMessage> listed = long_id_messages(301, 512);
  const queue::QueueMessage never_received = listed.back();
  listed.pop_back();
  for (const queue::QueueMessage& m : listed) ASSERT_TRUE(run(amqp_producer->send(m)).ok());
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_TRUE(ok(run(amqp_consumer->receive())));
  std::atomic<bool> done{false};
  std::vector<std::thread> giving_back;
  for (int i = 0; i < 2; ++i)
    giving_back.emplace_back([&] {
      while (!done.load()) amqp_consumer->give_back({never_received});
    });
  std::this_thread::sleep_for(20ms);

  const std::string redis_producer_text = opened_before_fork("the producer of the Redis queue '" + name + "'");
  const std::string redis_consumer_text = opened_before_fork("the consumer of the Redis queue '" + name + ":empty'");
  const std::string redis_queue_text = opened_before_fork("the Redis queue '" + name + "'");
  const std::string amqp_connection = opened_before_fork("the AMQP connection to 127.0.0.1:5672");
  const std::string amqp_queue_text = "RabbitMQ error: " + opened_before_fork("the AMQP queue '" + name + "'");
  const std::string redis_manager_text = opened_before_fork("the Redis queue manager");
  std::function<Result<bool>(platform::amqp::Session&)> connected = [](platform::amqp::Session& s) {
    return Result<bool>(s.connected());
  };
  std::vector<ParentsObjectCall> calls = {
      {"Redis queue stats", [&] { return status_of(run(redis_queue.get_stats())); }, redis_queue_text},
      {"Redis queue producer", [&] { return status_of(run(redis_queue.create_producer())); }, redis_queue_text},
      {"Redis producer send", [&] { return run(redis_producer->send(queue::QueueMessage::create({2}))); },
       redis_producer_text},
      {"Redis consumer receive", [&] { return status_of(run(redis_consumer->receive())); }, redis_consumer_text},
      {"Redis consumer ack", [&] { return run(redis_consumer->ack("an id")); }, redis_consumer_text},
      {"AMQP queue stats", [&] { return status_of(run(amqp_queue->get_stats())); }, amqp_queue_text},
      {"AMQP queue consumer", [&] { return status_of(run(amqp_queue->create_consumer("c"))); }, amqp_queue_text},
      {"AMQP producer send", [&] { return run(amqp_producer->send(queue::QueueMessage::create({2}))); },
       "RabbitMQ error: " + amqp_connection},
      {"AMQP consumer receive", [&] { return status_of(run(amqp_consumer->receive())); },
       "RabbitMQ error: " + amqp_connection},
      {"AMQP consumer ack", [&] { return run(amqp_consumer->ack(listed[0].id)); }, "RabbitMQ error: " + amqp_connection},
      {"AMQP consumer nack", [&] { return run(amqp_consumer->nack(listed[1].id)); }, "RabbitMQ error: " + amqp_connection},
      {"AMQP consumer give_back, then receive",
       [&] {
         amqp_consumer->give_back({listed[2]});
         return status_of(run(amqp_consumer->receive()));
       },
       "RabbitMQ error: " + amqp_connection},
      {"AMQP call", [&] { return status_of(run(connection->call<bool>(connected))); }, amqp_connection},
      {"Redis manager list", [&] { return status_of(run(redis_manager.list_queues())); }, redis_manager_text},
      {"Redis manager get", [&] { return status_of(run(redis_manager.get_queue(name))); }, redis_manager_text},
      {"Redis manager create", [&] { return status_of(run(redis_manager.create_queue(name + ":other"))); },
       redis_manager_text},
      {"Redis manager delete", [&] { return run(redis_manager.delete_queue(name)); }, redis_manager_text},
      {"AMQP manager list", [&] { return status_of(run(amqp_manager.list_queues())); },
       "RabbitMQ error: " + opened_before_fork("the AMQP queue manager")},
      {"Redis pool get", [&] { return status_of(run(redis_pool.get_connection())); },
       opened_before_fork("the Redis queue connection pool")},
  };
  int status = status_of_child_calling(calls);
  EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
  done.store(true);
  for (std::thread& thread : giving_back) thread.join();
  silent.reset();  // ends the connect: create_queue fails
  creating.join();
  pooling.join();
  EXPECT_TRUE(ok(run(redis_manager.list_queues())).empty());
  std::unique_ptr<queue::QueueProducer> ends_the_receive = ok(run(empty.create_producer()));
  EXPECT_TRUE(run(ends_the_receive->send(queue::QueueMessage::create({4}))).ok());
  receiving.join();
  EXPECT_TRUE(run(empty.destroy()).ok());

  // The parent's objects still work.
  EXPECT_EQ(ok(run(redis_queue.get_stats())).message_count, 1u);
  EXPECT_TRUE(run(redis_queue.destroy()).ok());
  EXPECT_TRUE(run(amqp_producer->send(queue::QueueMessage::create({3}))).ok());
  EXPECT_TRUE(ok(run(connection->call<bool>(connected))));
  EXPECT_TRUE(run(amqp_queue->destroy()).ok());
}

// A read as a row's outcome, which the row's text names: "a miss", or what was found.
Status outcome_of_read(Result<std::optional<std::string>> read) {
  if (!read) return std::move(read).error();
  return Error::other(*read ? "found \"" + **read + "\"" : "a miss");
}

// The two-tier cache's in-process tier is a copy of the parent's: a set that the Redis tier
// refuses there must leave nothing for the child's next read to find.
TEST(ForkTest, AChildsCallsOnItsParentsCachesFailAtOnceAndLeaveNothingBehind) {
  const std::string key = "zolk:test:fork:" + std::to_string(platform::random_u64());
  std::shared_ptr<cache::backends::RedisCache> redis = ok(run(cache::backends::RedisCache::connect(kRedis)));
  std::shared_ptr<cache::backends::HybridCache> two_tier = ok(run(cache::backends::HybridCache::connect(kRedis)));
  const std::string client = opened_before_fork("the Redis client for 127.0.0.1:6379");
  std::vector<ParentsObjectCall> calls = {
      {"Redis cache set", [&] { return run(redis->set(key, "child's", 60)); }, "Redis set error: " + client},
      {"two-tier set", [&] { return run(two_tier->set(key, "child's", 60)); }, "Redis set error: " + client},
      {"two-tier get of the key set", [&] { return outcome_of_read(run(two_tier->get(key))); }, "a miss"},
  };
  int status = status_of_child_calling(calls);
  EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;

  EXPECT_EQ(outcome_of_read(run(two_tier->get(key))).error().text(), "a miss");
  ASSERT_TRUE(run(two_tier->set(key, "parent's", 60)).ok());
  EXPECT_EQ(outcome_of_read(run(redis->get(key))).error().text(), "found \"parent's\"");
  EXPECT_TRUE(ok(run(two_tier->delete_(key))));
}

}  // namespace
}  // namespace zolk

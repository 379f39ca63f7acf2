// The connection pool's reuse rules and the queue manager's registry, over the in-process
// backend and the backend types that cannot build queues here.
#include "queue/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "run_task.h"

namespace zolk::queue {
namespace {

using test::run;

ConnectionHandle take(QueueConnectionPool& pool) { return std::move(run(pool.get_connection())).value(); }

TEST(QueueConnectionPoolTest, ReusesReturnedConnectionsLastInFirstOut) {
  QueueConnectionPool pool(QueueBackendType::Memory, kMemoryConnectionString, 10);
  ConnectionHandle a = take(pool), b = take(pool);
  ASSERT_NE(a, b);
  EXPECT_TRUE(std::dynamic_pointer_cast<PlaceholderConnection>(a));
  run(pool.return_connection(a));
  run(pool.return_connection(b));
  EXPECT_EQ(take(pool), b);
  EXPECT_EQ(take(pool), a);
  ConnectionHandle fresh = take(pool);
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
}

TEST(QueueConnectionPoolTest, LimitBoundsIdleConnectionsOnly) {
  QueueConnectionPool one(QueueBackendType::Memory, kMemoryConnectionString, 1);
  ConnectionHandle a = take(one), b = take(one);  // handed out connections are not counted
  EXPECT_NE(a, b);
  run(one.return_connection(a));
  run(one.return_connection(b));  // the list is full: dropped
  EXPECT_EQ(take(one), a);
  EXPECT_NE(take(one), b);

  QueueConnectionPool none(QueueBackendType::Memory, kMemoryConnectionString, 0);
  run(none.return_connection(a));
  Result<ConnectionHandle> r = run(none.get_connection());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().display(), "Connection pool exhausted");
}

TEST(QueueConnectionPoolTest, BackendsThatCannotConnectFail) {
  const std::tuple<QueueBackendType, ErrorKind, std::string> cases[] = {
      {QueueBackendType::Kafka, ErrorKind::Config,
       "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend."},
      {QueueBackendType::Redis, ErrorKind::RedisError, "Redis error: connecting to 127.0.0.1:1 failed: Connection refused"},
  };
  for (const auto& [type, kind, text] : cases) {
    QueueConnectionPool pool(type, "redis://user:secret@127.0.0.1:1", 10);
    Result<ConnectionHandle> r = run(pool.get_connection());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().display(), text);
  }
}

QueueConfig config_for(QueueBackendType type) {
  QueueConfig c;
  c.backend_type = type;
  return c;
}

std::vector<std::string> sorted_names(QueueManager& m) {
  std::vector<std::string> names = run(m.list_queues()).value();
  std::sort(names.begin(), names.end());
  return names;
}

TEST(QueueManagerTest, SameNameGivesTheSameQueue) {
  QueueManager m(config_for(QueueBackendType::Memory));
  EXPECT_FALSE(m.pool());
  std::shared_ptr<Queue> first = std::move(run(m.create_queue("orders"))).value();
  std::shared_ptr<Queue> second = std::move(run(m.create_queue("orders"))).value();
  EXPECT_EQ(first, second);
  EXPECT_EQ(run(m.get_queue("orders")).value(), first);
  EXPECT_EQ(run(m.get_queue("Orders")).value(), nullptr);

  auto producer = std::move(run(first->create_producer())).value();
  auto consumer = std::move(run(second->create_consumer("c"))).value();
  QueueMessage sent = QueueMessage::create({7});
  EXPECT_TRUE(run(producer->send(sent)).ok());
  EXPECT_EQ(std::move(run(consumer->receive())).value(), sent);
}

TEST(QueueManagerTest, NamesAreExactBytes) {
  QueueManager m(config_for(QueueBackendType::Memory));
  EXPECT_TRUE(run(m.list_queues()).value().empty());
  for (const char* name : {"a", "A", " a", "a ", ""}) EXPECT_TRUE(run(m.create_queue(name)).ok());
  EXPECT_EQ(sorted_names(m), (std::vector<std::string>{"", " a", "A", "a", "a "}));
  EXPECT_TRUE(run(m.delete_queue("")).ok());
  EXPECT_EQ(sorted_names(m), (std::vector<std::string>{" a", "A", "a", "a "}));
}

TEST(QueueManagerTest, DeleteEmptiesAndUnregistersTheQueue) {
  QueueManager m(config_for(QueueBackendType::Memory));
  EXPECT_TRUE(run(m.delete_queue("missing")).ok());
  std::shared_ptr<Queue> held = std::move(run(m.create_queue("jobs"))).value();
  auto producer = std::move(run(held->create_producer())).value();
  EXPECT_TRUE(run(producer->send(QueueMessage::create({1}))).ok());

  EXPECT_TRUE(run(m.delete_queue("jobs")).ok());
  EXPECT_TRUE(run(m.list_queues()).value().empty());
  EXPECT_EQ(std::move(run(held->get_stats())).value().message_count, 0u);
  std::shared_ptr<Queue> again = std::move(run(m.create_queue("jobs"))).value();
  EXPECT_NE(again, held);
}

TEST(QueueManagerTest, BackendsThatCannotBuildQueuesRegisterNothing) {
  const std::pair<QueueBackendType, std::string> cases[] = {
      {QueueBackendType::Kafka,
       "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend."},
      {QueueBackendType::Redis, "Redis error: invalid Redis URL: the scheme must be redis"},
  };
  for (const auto& [type, text] : cases) {
    QueueManager m(config_for(type));
    EXPECT_EQ(bool(m.pool()), type == QueueBackendType::Redis);
    Result<std::shared_ptr<Queue>> r = run(m.create_queue("orders"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), text);
    EXPECT_TRUE(run(m.list_queues()).value().empty());
  }
}

TEST(QueueModuleTest, BuildsAnInProcessManagerFromThePythonSettings) {
  QueueConfig settings = QueueModule::python_settings();
  EXPECT_EQ(settings.producer_timeout_ms, 30000u);
  EXPECT_EQ(settings.consumer_timeout_ms, 30000u);
  EXPECT_EQ(settings.backend_type, QueueBackendType::Memory);
  EXPECT_FALSE(settings.dead_letter_config);
  Result<QueueModule> a = QueueModule::create(settings);
  Result<QueueModule> b = QueueModule::create(settings);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->manager(), b->manager());
  EXPECT_FALSE(a->manager()->pool());
  EXPECT_TRUE(run(a->manager()->create_queue("x")).ok());
  EXPECT_TRUE(run(b->manager()->list_queues()).value().empty());
}

}  // namespace
}  // namespace zolk::queue

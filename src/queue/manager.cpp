// The queue registry, backend selection and the queue module. Covered by
// tests/native/queue/manager_test.cpp and tests/python/test_queue.py.
#include "queue/manager.h"

#include <optional>

#include "queue/backends/amqp_queue.h"
#include "queue/backends/memory_backend.h"
#include "queue/backends/redis_backend.h"

namespace zolk::queue {

namespace {

// The number of idle connections a manager's pool keeps.
constexpr size_t kPoolLimit = 10;

bool uses_pool(QueueBackendType type) {
  return type == QueueBackendType::RabbitMQ || type == QueueBackendType::Redis;
}

// The queue opens a connection of its own; the pooled one is not handed to it.
Async<std::shared_ptr<Queue>> create_rabbitmq_queue(const std::string& name, const std::string& connection_string) {
  auto queue = co_await backends::RabbitMQQueue::open(name, connection_string);
  if (!queue.ok()) co_return std::move(queue).error();
  co_return std::shared_ptr<Queue>(std::move(queue).value());
}

// Reading the address is all: the queue connects when its endpoints are made.
Async<std::shared_ptr<Queue>> create_redis_queue(const std::string& name, const std::string& connection_string) {
  Result<platform::redis::Url> url = platform::redis::parse_url(connection_string);
  if (!url) co_return std::move(url).error();
  co_return std::shared_ptr<Queue>(std::make_shared<backends::RedisQueue>(name, std::move(*url)));
}

// Whether a pooled connection is of the kind the backend opens; any other is not given back.
bool is_pooled_kind(QueueBackendType type, const ConnectionHandle& connection) {
  if (type == QueueBackendType::Redis) return std::dynamic_pointer_cast<backends::RedisPooledConnection>(connection) != nullptr;
  if (type == QueueBackendType::RabbitMQ)
    return std::dynamic_pointer_cast<backends::AmqpPooledConnection>(connection) != nullptr;
  return true;
}

}  // namespace

QueueManager::QueueManager(QueueConfig config) : config_(std::move(config)) {
  if (uses_pool(config_.backend_type))
    pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, kPoolLimit);
}

Async<std::shared_ptr<Queue>> QueueManager::create_queue(std::string name) {
  auto guard = co_await lock_.write();
  if (auto found = queues_.find(name); found != queues_.end()) co_return found->second;
  Result<std::shared_ptr<Queue>> made = co_await create_backend_queue(name);
  if (!made.ok()) co_return std::move(made).error();
  queues_.emplace(std::move(name), made.value());
  co_return made;
}

boost::asio::awaitable<std::shared_ptr<Queue>> QueueManager::get_queue(std::string name) {
  auto guard = co_await lock_.read();
  auto found = queues_.find(name);
  co_return found == queues_.end() ? nullptr : found->second;
}

boost::asio::awaitable<std::vector<std::string>> QueueManager::list_queues() {
  auto guard = co_await lock_.read();
  std::vector<std::string> names;
  names.reserve(queues_.size());
  for (const auto& entry : queues_) names.push_back(entry.first);
  co_return names;
}

Async<void> QueueManager::delete_queue(std::string name) {
  auto guard = co_await lock_.write();
  auto found = queues_.find(name);
  if (found == queues_.end()) co_return Status{};
  std::shared_ptr<Queue> removed = std::move(found->second);
  queues_.erase(found);
  co_return co_await removed->destroy();
}

Async<std::shared_ptr<Queue>> QueueManager::create_backend_queue(const std::string& name) {
  switch (config_.backend_type) {
    case QueueBackendType::Memory:
      co_return std::shared_ptr<Queue>(std::make_shared<backends::MemoryQueue>(name));
    case QueueBackendType::RabbitMQ:
    case QueueBackendType::Redis:
      co_return co_await create_pooled_queue(name);
    case QueueBackendType::Kafka:
      break;
  }
  co_return Error(ErrorKind::Config, kKafkaDisabled);
}

// The pooled connection only proves the server reachable; the queue opens its own. It goes
// back to the pool once the queue is built, and is dropped when the build fails.
Async<std::shared_ptr<Queue>> QueueManager::create_pooled_queue(const std::string& name) {
  Result<ConnectionHandle> connection = co_await pool_->get_connection();
  if (!connection.ok()) co_return std::move(connection).error();
  // Not a conditional expression: g++ 12 destroys a co_await result inside one too early.
  std::optional<Result<std::shared_ptr<Queue>>> queue;
  if (config_.backend_type == QueueBackendType::RabbitMQ)
    queue.emplace(co_await create_rabbitmq_queue(name, config_.connection_string));
  else
    queue.emplace(co_await create_redis_queue(name, config_.connection_string));
  if (!queue->ok()) co_return std::move(*queue);
  if (is_pooled_kind(config_.backend_type, connection.value()))
    co_await pool_->return_connection(std::move(connection).value());
  co_return std::move(*queue);
}

Result<QueueModule> QueueModule::create(QueueConfig config) {
  return QueueModule(std::make_shared<QueueManager>(std::move(config)));
}

QueueConfig QueueModule::python_settings() {
  QueueConfig settings;
  settings.producer_timeout_ms = 30000;
  return settings;
}

}  // namespace zolk::queue

// Taking, opening and returning pooled connections. Covered by
// tests/native/queue/manager_test.cpp.
#include "queue/pool.h"

#include "queue/backends/amqp_queue.h"
#include "queue/backends/redis_backend.h"

namespace zolk::queue {

namespace {

Async<ConnectionHandle> open_rabbitmq_connection(const std::string& connection_string) {
  auto connection = co_await platform::amqp::Connection::open(connection_string);
  if (!connection.ok()) co_return backends::rabbitmq_error(connection.error());
  co_return ConnectionHandle(std::make_shared<backends::AmqpPooledConnection>(std::move(connection).value()));
}

Async<ConnectionHandle> open_redis_connection(const std::string& connection_string) {
  return backends::open_redis_pooled_connection(connection_string);
}

}  // namespace

QueueConnectionPool::QueueConnectionPool(QueueBackendType backend_type, std::string connection_string,
                                         size_t max_connections)
    : backend_type_(backend_type), connection_string_(std::move(connection_string)),
      max_connections_(max_connections) {}

Async<ConnectionHandle> QueueConnectionPool::get_connection() {
  auto guard = co_await lock_.write();
  if (!idle_.empty()) {
    ConnectionHandle last = std::move(idle_.back());
    idle_.pop_back();
    co_return last;
  }
  if (max_connections_ == 0) co_return Error::other("Connection pool exhausted");
  // Opened under the lock, and not listed: only return_connection lists connections.
  co_return co_await create_connection();
}

boost::asio::awaitable<void> QueueConnectionPool::return_connection(ConnectionHandle connection) {
  auto guard = co_await lock_.write();
  if (idle_.size() < max_connections_) idle_.push_back(std::move(connection));
}

Async<ConnectionHandle> QueueConnectionPool::create_connection() {
  switch (backend_type_) {
    case QueueBackendType::Memory:
      co_return ConnectionHandle(std::make_shared<PlaceholderConnection>());
    case QueueBackendType::RabbitMQ:
      co_return co_await open_rabbitmq_connection(connection_string_);
    case QueueBackendType::Redis:
      co_return co_await open_redis_connection(connection_string_);
    case QueueBackendType::Kafka:
      break;
  }
  co_return Error(ErrorKind::Config, kKafkaDisabled);
}

}  // namespace zolk::queue

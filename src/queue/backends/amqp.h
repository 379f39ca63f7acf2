// The AMQP queue: a durable queue on a RabbitMQ broker, reached over one connection and one
// channel of its own, which its producers and consumers share. Declared durable, not
// exclusive, not auto-deleted, without arguments; statistics come from a passive declaration.
// Every failure is an Other error "RabbitMQ error: {}" with the client's text; a channel the
// broker closed after refusing a method stays closed, and every later operation fails.
// The producer and consumer are in amqp_endpoints.{h,cpp}.
// Covered by tests/native/queue/queue_contract_test.cpp and amqp_queue_test.cpp.
#pragma once

#include <memory>
#include <string>

#include "platform/amqp/channel.h"
#include "platform/amqp/connection.h"
#include "platform/runtime/fork_generation.h"
#include "queue/backends/backend.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

class RabbitMQQueue final : public Queue {
 public:
  // Connects to the broker at the AMQP URI, then as open_with_connection.
  static Task<Result<std::shared_ptr<RabbitMQQueue>>> open(std::string name, std::string connection_string);
  // Opens the queue's channel on the connection and declares the queue.
  static Task<Result<std::shared_ptr<RabbitMQQueue>>> open_with_connection(
      std::string name, std::shared_ptr<platform::amqp::Connection> connection);

  Task<Result<std::unique_ptr<QueueProducer>>> create_producer() const override;
  // Subscribes under `consumer_id` as the consumer tag.
  Task<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string_view consumer_id) const override;
  // message_count and consumer_count from the broker; every other count 0.
  Task<Result<QueueStats>> get_stats() const override;
  Task<Status> purge() const override;
  // Deletes the broker queue; the object and its channel stay as they are.
  Task<Status> destroy() const override;

  RabbitMQQueue(std::string name, std::shared_ptr<platform::amqp::Channel> channel)
      : name_(std::move(name)), channel_(std::move(channel)) {}

 private:
  // In a child forked since the queue was opened, every call fails at once with this.
  Error opened_by_parent() const;

  std::string name_;
  std::shared_ptr<platform::amqp::Channel> channel_;  // holds the connection too
  platform::runtime::ForkStamp made_;
};

// What a RabbitMQ pool hands out: one connection to the broker.
class AmqpPooledConnection final : public PooledConnection {
 public:
  explicit AmqpPooledConnection(std::shared_ptr<platform::amqp::Connection> connection)
      : connection(std::move(connection)) {}
  std::shared_ptr<platform::amqp::Connection> connection;
};

// "RabbitMQ error: {}" around a client failure.
Error rabbitmq_error(const Error& client_failure);

// Pooled. The pool's connection is one to the broker at the connection string, read as an AMQP
// URI; each queue opens a connection of its own besides.
extern const Backend kAmqpBackend;

}  // namespace zolk::queue::backends

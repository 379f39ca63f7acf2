// Building the AMQP queue, its queue-level operations and its backend entry. Covered by
// tests/native/queue/queue_contract_test.cpp and amqp_queue_test.cpp.
#include "queue/backends/amqp.h"

#include "queue/backends/amqp_endpoints.h"

namespace zolk::queue::backends {

using platform::amqp::Channel;
using platform::amqp::Connection;
using platform::amqp::QueueCounts;

// Every failure this file returns passes through here, including the fork errors from
// amqp_opened_by_parent, so callers always see an Other error whose text starts "RabbitMQ error:
// ".
Error rabbitmq_error(const Error& client_failure) { return Error::other("RabbitMQ error: " + client_failure.text()); }

// A connection failure is returned wrapped. On success the connection handle is moved on, so from
// then on only the channel keeps it alive.
Task<Result<std::shared_ptr<RabbitMQQueue>>> RabbitMQQueue::open(std::string name, std::string connection_string) {
  Result<std::shared_ptr<Connection>> connection = co_await Connection::open(std::move(connection_string));
  if (!connection.ok()) co_return rabbitmq_error(connection.error());
  co_return co_await open_with_connection(std::move(name), std::move(connection).value());
}

Task<Result<std::shared_ptr<RabbitMQQueue>>> RabbitMQQueue::open_with_connection(std::string name,
                                                                          std::shared_ptr<Connection> connection) {
  // The channel takes over the connection handle; the queue keeps only the channel.
  Result<std::shared_ptr<Channel>> channel = co_await Channel::open(std::move(connection));
  if (!channel.ok()) co_return rabbitmq_error(channel.error());
  // The argument is false here and true in get_stats: this is the active declaration, which
  // creates the queue on the broker when it does not exist yet.
  Result<QueueCounts> declared = co_await channel.value()->declare_queue(name, false);
  // On failure the channel and then the connection are released with their last handles.
  if (!declared.ok()) co_return rabbitmq_error(declared.error());
  // made_ is default-constructed with the object, so forked_since is judged from this point.
  co_return std::make_shared<RabbitMQQueue>(std::move(name), std::move(channel).value());
}

Task<Result<std::unique_ptr<QueueProducer>>> RabbitMQQueue::create_producer() const {
  // Each queue operation checks this first, so a forked child never touches the parent's channel.
  if (made_.forked_since()) co_return opened_by_parent();
  co_return std::unique_ptr<QueueProducer>(std::make_unique<RabbitMQProducer>(name_, channel_));
}

Task<Result<std::unique_ptr<QueueConsumer>>> RabbitMQQueue::create_consumer(std::string_view consumer_id) const {
  if (made_.forked_since()) co_return opened_by_parent();
  // The consumer shares the queue's channel with the queue and its producers; the stream is
  // subscribed under a copy of consumer_id.
  auto stream = co_await channel_->consume(name_, std::string(consumer_id));
  if (!stream.ok()) co_return rabbitmq_error(stream.error());
  co_return std::unique_ptr<QueueConsumer>(std::make_unique<RabbitMQConsumer>(channel_, std::move(stream).value()));
}

Task<Result<QueueStats>> RabbitMQQueue::get_stats() const {
  if (made_.forked_since()) co_return opened_by_parent();
  // The passive declaration leaves the queue unchanged; only its two counts are copied, and every
  // other QueueStats field keeps its default.
  Result<QueueCounts> counts = co_await channel_->declare_queue(name_, true);
  if (!counts.ok()) co_return rabbitmq_error(counts.error());
  QueueStats stats;
  stats.queue_name = name_;
  stats.message_count = counts->message_count;
  stats.consumer_count = counts->consumer_count;
  co_return stats;
}

Task<Status> RabbitMQQueue::purge() const {
  if (made_.forked_since()) co_return opened_by_parent();
  Status purged = co_await channel_->purge_queue(name_);
  if (!purged.ok()) co_return rabbitmq_error(purged.error());
  co_return Status{};
}

Task<Status> RabbitMQQueue::destroy() const {
  if (made_.forked_since()) co_return opened_by_parent();
  // channel_ and name_ are kept, so later calls on this object go on to address the deleted
  // queue's name.
  Status deleted = co_await channel_->delete_queue(name_);
  if (!deleted.ok()) co_return rabbitmq_error(deleted.error());
  co_return Status{};
}

namespace {

// For example, what = "queue 'jobs'" gives the runtime's fork text about "the AMQP queue 'jobs'",
// inside "RabbitMQ error: ".
Error amqp_opened_by_parent(std::string_view what) {
  return rabbitmq_error(Error::other(platform::runtime::opened_before_fork("the AMQP " + std::string(what))));
}

Task<Result<ConnectionHandle>> open_pooled_connection(std::string connection_string) {
  auto connection = co_await Connection::open(std::move(connection_string));
  if (!connection.ok()) co_return rabbitmq_error(connection.error());
  // The wrapper type is what holds<AmqpPooledConnection> recognises when the manager gives a
  // connection back.
  co_return ConnectionHandle(std::make_shared<AmqpPooledConnection>(std::move(connection).value()));
}

// The queue opens a connection of its own; the pooled one is not handed to it.
Task<Result<std::shared_ptr<Queue>>> open_amqp_queue(std::string name, std::string connection_string) {
  auto queue = co_await RabbitMQQueue::open(std::move(name), std::move(connection_string));
  if (!queue.ok()) co_return std::move(queue).error();
  co_return std::shared_ptr<Queue>(std::move(queue).value());
}

}  // namespace

// Builds the "queue '<name>'" phrase that amqp_opened_by_parent places after "the AMQP ".
Error RabbitMQQueue::opened_by_parent() const { return amqp_opened_by_parent("queue '" + name_ + "'"); }

const Backend kAmqpBackend{
    .pooled = true,
    .open_connection = open_pooled_connection,
    .owns = holds<AmqpPooledConnection>,
    .open_queue = open_amqp_queue,
    .opened_by_parent = amqp_opened_by_parent,
};

}  // namespace zolk::queue::backends

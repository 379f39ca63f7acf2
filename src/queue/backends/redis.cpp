// The Redis queue's own operations, each over a connection opened for it, and its backend
// entry. Covered by tests/native/queue/queue_contract_test.cpp and redis_queue_test.cpp.
#include "queue/backends/redis.h"

#include "queue/backends/redis_endpoints.h"

namespace zolk::queue::backends {

namespace redis = platform::redis;

// Checks for a fork before any network work, then opens a connection in Prompt mode for the
// producer; if opening fails, that error is returned and no producer exists.
Task<Result<std::unique_ptr<QueueProducer>>> RedisQueue::create_producer() const {
  // In a child forked since this queue was made, the call fails at once with opened_by_parent's
  // error.
  if (made_.forked_since()) co_return opened_by_parent();
  Result<EndpointConnection> connection =
      co_await EndpointConnection::open(url_, EndpointConnection::Requests::Prompt);
  if (!connection) co_return std::move(connection).error();
  co_return std::unique_ptr<QueueProducer>(std::make_unique<RedisQueueProducer>(name_, std::move(*connection)));
}

// The consumer identifier is unused. Each consumer opens its own connection in Blocking mode,
// because its BLPOP ties that connection up.
Task<Result<std::unique_ptr<QueueConsumer>>> RedisQueue::create_consumer(std::string_view) const {
  if (made_.forked_since()) co_return opened_by_parent();
  Result<EndpointConnection> connection =
      co_await EndpointConnection::open(url_, EndpointConnection::Requests::Blocking);
  if (!connection) co_return std::move(connection).error();
  co_return std::unique_ptr<QueueConsumer>(
      std::make_unique<RedisQueueConsumer>(name_, url_, std::move(*connection)));
}

Task<Result<QueueStats>> RedisQueue::get_stats() const {
  if (made_.forked_since()) co_return opened_by_parent();
  // LLEN goes over a connection opened just for this call.
  redis::Command llen({"LLEN", name_});
  Result<redis::Reply> reply = co_await one_call(url_, llen);
  if (!reply) co_return std::move(reply).error();
  // A reply that is not an integer becomes the returned error.
  Result<int64_t> length = reply->integer();
  if (!length) co_return std::move(length).error();
  QueueStats stats;
  stats.queue_name = name_;
  // LLEN never reports a negative length, so the cast keeps the value.
  stats.message_count = static_cast<uint64_t>(*length);
  co_return stats;
}

Task<Status> RedisQueue::purge() const {
  if (made_.forked_since()) co_return opened_by_parent();
  // DEL's count of removed keys is not read, so purging a missing or empty list still succeeds.
  redis::Command del({"DEL", name_});
  Result<redis::Reply> reply = co_await one_call(url_, del);
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

// Runs the same fork check and DEL as purge.
Task<Status> RedisQueue::destroy() const { co_return co_await purge(); }

namespace {

Error redis_opened_by_parent(std::string_view what) {
  // For example, a `what` of "queue 'jobs'" yields an error about "the Redis queue 'jobs'".
  return Error::redis(platform::runtime::opened_before_fork("the Redis " + std::string(what)));
}

Task<Result<ConnectionHandle>> open_pooled_connection(std::string connection_string) {
  Result<redis::Url> url = redis::parse_url(connection_string);
  if (!url) co_return std::move(url).error();
  redis::ClientOptions options;
  // With no retries, a failed connect returns its error straight to the caller.
  options.retries = 0;  // an unreachable server fails the queue's creation at once
  Result<redis::Client> client = co_await redis::Client::connect(std::move(*url), options);
  if (!client) co_return std::move(client).error();
  co_return ConnectionHandle(std::make_shared<RedisPooledConnection>(std::move(*client)));
}

// Reading the address is all: the queue connects when its endpoints are made.
Task<Result<std::shared_ptr<Queue>>> open_redis_queue(std::string name, std::string connection_string) {
  Result<redis::Url> url = redis::parse_url(connection_string);
  if (!url) co_return std::move(url).error();
  // Building the queue cannot fail, so an unparsable URL is the only error here.
  co_return std::shared_ptr<Queue>(std::make_shared<RedisQueue>(name, std::move(*url)));
}

}  // namespace

Error RedisQueue::opened_by_parent() const { return redis_opened_by_parent("queue '" + name_ + "'"); }

// The pooled client serves the pool only, because queues opened here read just the URL and their
// endpoints connect on their own.
const Backend kRedisBackend{
    .pooled = true,
    .open_connection = open_pooled_connection,
    .owns = holds<RedisPooledConnection>,
    .open_queue = open_redis_queue,
    .opened_by_parent = redis_opened_by_parent,
};

}  // namespace zolk::queue::backends

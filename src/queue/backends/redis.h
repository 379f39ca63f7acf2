// The Redis queue: one list per queue under the queue's name, each entry the compact JSON form
// of one message; producers RPUSH at the tail, consumers BLPOP from the head (waiting up to 5 s).
//
// Connections. Each producer and each consumer owns one plain connection, opened with it and
// used one request at a time (a consumer's BLPOP blocks its connection, so it is never
// shared). A request runs on the caller's loop, whichever it is: no thread per endpoint or
// call, and an endpoint outlives the call that made it. A connection the server dropped, or a
// failed request closed, is replaced on the endpoint's next request. get_stats, purge,
// nack's push-back and the ending of a cancelled receive's BLPOP open a connection for their
// one request.
//
// Delivery. A consumer keeps each message it handed out until ack drops it; nack puts it back
// at the tail with retry_count one higher, after a 1-second wait. A call given up part-way
// (its blocking call interrupted, a time limit around it) consumes nothing: a receive puts
// what it took back at the head of the list, a nack leaves its message held. Failures are
// RedisError ("Redis error: ...") or Serde, and Other for a cancelled receive or nack; nothing
// is retried. The producer and consumer are in redis_endpoints.{h,cpp}. Covered by
// tests/native/queue/queue_contract_test.cpp and redis_queue_test.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/redis/client.h"
#include "platform/redis/url.h"
#include "queue/backends/backend.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

class RedisQueue final : public Queue {
 public:
  // Keeps the name and the server's address; opens nothing and cannot fail.
  RedisQueue(std::string_view name, platform::redis::Url url) : name_(name), url_(std::move(url)) {}

  Task<Result<std::unique_ptr<QueueProducer>>> create_producer() const override;
  // The identifier is not used: consumers of one queue take entries independently.
  Task<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string_view consumer_id) const override;
  // message_count is the list's length (LLEN); every other figure is 0.
  Task<Result<QueueStats>> get_stats() const override;
  // DEL of the list; the queue stays usable and the next send makes the list again.
  Task<Status> purge() const override;
  Task<Status> destroy() const override;

 private:
  std::string name_;
  platform::redis::Url url_;
};

// The pool's Redis connection: one multiplexed client, on a thread of its own, so that it
// still works when handed out again after the call that opened it has ended.
class RedisPooledConnection final : public PooledConnection {
 public:
  explicit RedisPooledConnection(platform::redis::Client client) : client_(std::move(client)) {}
  const platform::redis::Client& client() const { return client_; }

 private:
  platform::redis::Client client_;
};

// Pooled. The pool's connection: the connection string read as a Redis URL, connected (AUTH
// and SELECT as it asks). A queue only reads the URL; its endpoints connect. Failures are
// RedisError with the client's text, which never shows the URL's credentials.
extern const Backend kRedisBackend;

}  // namespace zolk::queue::backends

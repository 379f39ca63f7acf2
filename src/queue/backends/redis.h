// The Redis queue: one list per queue under the queue's name, each entry the compact JSON form
// of one message; producers RPUSH at the tail, consumers BLPOP from the head (waiting up to 5 s).
//
// Connections. Each producer and each consumer owns one plain connection, opened with it and
// used one request at a time (a consumer's BLPOP blocks its connection, so it is never
// shared). A request runs on the caller's loop, whichever it is: no thread per endpoint or
// call, and an endpoint outlives the call that made it. A connection the server dropped, or a
// failed request closed, is replaced on the endpoint's next request. get_stats, purge and
// nack's push-back open a connection for their one request.
//
// Delivery. A consumer keeps each message it handed out until ack drops it; nack puts it back
// at the tail with retry_count one higher, after a 1-second wait. A call cut short (its
// blocking call interrupted, a time limit around it) returns at once and consumes nothing:
// what it leaves to finish goes, with its connection, to a background loop shared by the
// process's Redis endpoints (platform/redis/background.h), which finishes it within bounds.
// A receive's entry, or the BLPOP it left blocked on the server (ended with CLIENT UNBLOCK,
// its reply read within the pop's own limit, else reported lost with its connection), goes
// back to the head of the list; a nack cut short in its wait leaves its message held, and one
// cut short in its push leaves it claimed until the background has pushed it. An entry the
// server refuses, or whose push gets no reply within the request limit, is pushed again on a
// fresh connection, with a growing delay, until it lands; one still not in the list when the
// process ends (after the background's drain) is logged as an error with its message id. A
// reply that did not come is awaited for a while, or the list looked at, never taken
// as a refusal (redis_put_back.h). Failures are RedisError ("Redis error: ...") or Serde, and
// Other for a cancelled receive or nack. The producer and consumer are in
// redis_endpoints.{h,cpp}. Covered by tests/native/queue/queue_contract_test.cpp,
// redis_queue_test.cpp and redis_outage_test.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/redis/client.h"
#include "platform/redis/url.h"
#include "platform/runtime/fork_generation.h"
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
  // In a child forked since the queue was made, every call fails at once with this.
  Error opened_by_parent() const;

  std::string name_;
  platform::redis::Url url_;
  platform::runtime::ForkStamp made_;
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

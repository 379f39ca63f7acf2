// The Redis queue's producer and consumer, its one-call statistics and purge, and the pool's
// Redis connection.
//
// Locking: a producer's permit keeps a batch contiguous in the list; a consumer's permit
// serialises its BLPOPs (a second receive waits while the first blocks). The pause flag and
// the messages held for settling are apart from it, so pause, resume, ack and nack never wait
// for a blocked receive. Covered by tests/native/queue/redis_backend_test.cpp.
#include "queue/backends/redis_backend.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/log_facade.h"
#include "platform/redis/single_connection.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"

namespace zolk::queue::backends {
namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;
using platform::runtime::AsyncSemaphore;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
// BLPOP's wait, as the server reads it, and how long a consumer's request may take in all:
// the wait plus the usual time limit of a request.
constexpr std::string_view kBlockSeconds = "5.0";
constexpr redis::Millis kRequestLimit = 5000ms;
constexpr redis::Millis kBlockingRequestLimit = 5000ms + kRequestLimit;
constexpr auto kRetryDelay = 1s;

// A connection on the caller's loop; `request_limit` bounds each of its requests.
Async<redis::SingleConnection> open_connection(const redis::Url& url, redis::Millis request_limit) {
  return redis::SingleConnection::open(url, kRequestLimit, request_limit);
}

// One command on a connection opened for it.
Async<redis::Reply> one_call(const redis::Url& url, const redis::Command& command) {
  Result<redis::SingleConnection> connection = co_await open_connection(url, kRequestLimit);
  if (!connection) co_return std::move(connection).error();
  co_return co_await connection->execute(command);
}

// An endpoint's own connection, used under the endpoint's permit only. One the server has
// dropped, or that a failed request closed, is replaced before the next request.
class EndpointConnection {
 public:
  EndpointConnection(redis::Url url, redis::Millis request_limit, redis::SingleConnection connection)
      : url_(std::move(url)), request_limit_(request_limit), connection_(std::move(connection)) {}

  Async<redis::Reply> execute(const redis::Command& command) {
    if (!connection_ || !connection_->usable()) {
      connection_.reset();
      Result<redis::SingleConnection> opened = co_await open_connection(url_, request_limit_);
      if (!opened) co_return std::move(opened).error();
      connection_.emplace(std::move(*opened));
    }
    co_return co_await connection_->execute(command);
  }

 private:
  redis::Url url_;
  redis::Millis request_limit_;
  std::optional<redis::SingleConnection> connection_;
};

Async<EndpointConnection> open_endpoint(const redis::Url& url, redis::Millis request_limit) {
  Result<redis::SingleConnection> opened = co_await open_connection(url, request_limit);
  if (!opened) co_return std::move(opened).error();
  co_return EndpointConnection(url, request_limit, std::move(*opened));
}

// An endpoint's permit; a free one is taken without a trip through the loop.
boost::asio::awaitable<AsyncSemaphore::Permit> take(AsyncSemaphore& lock) {
  if (std::optional<AsyncSemaphore::Permit> free = lock.try_acquire()) co_return std::move(*free);
  co_return co_await lock.acquire();
}

void log_info(const std::string& text) {
  if (platform::log_enabled()) platform::log_event(platform::LogLevel::Info, kLogTarget, text);
}

Result<redis::Command> push_command(const std::string& key, const QueueMessage& message) {
  Result<std::string> json = to_json(message);
  if (!json) return std::move(json).error();
  return redis::Command({"RPUSH", key, *json});
}

// BLPOP's answer: nothing when the wait ran out, else the entry taken from the list.
Result<std::optional<std::string>> popped_entry(const redis::Reply& reply) {
  if (reply.is_nil()) return std::optional<std::string>();
  Result<std::vector<std::string>> key_and_entry = reply.text_list();
  if (!key_and_entry) return std::move(key_and_entry).error();
  if (key_and_entry->size() != 2)
    return Error::redis("unexpected reply: expected a key and an entry, got " + std::to_string(key_and_entry->size()) +
                        " elements");
  std::string& entry = (*key_and_entry)[1];
  if (std::optional<size_t> bad = platform::invalid_utf8_at(entry))
    return Error::redis("the entry is not UTF-8 text: " + platform::invalid_utf8_message(entry, *bad));
  return std::optional<std::string>(std::move(entry));
}

class RedisQueueProducer final : public QueueProducer {
 public:
  RedisQueueProducer(std::string name, EndpointConnection connection)
      : name_(std::move(name)), connection_(std::move(connection)) {}

  Async<void> send(QueueMessage message) const override {
    AsyncSemaphore::Permit permit = co_await take(lock_);
    co_return co_await push(message);
  }

  // One RPUSH per message, in order; the first failure ends the batch, the messages before
  // it staying in the list.
  Async<void> send_batch(std::vector<QueueMessage> messages) const override {
    AsyncSemaphore::Permit permit = co_await take(lock_);
    for (const QueueMessage& message : messages) {
      Status pushed = co_await push(message);
      if (!pushed) co_return pushed;
    }
    co_return Status{};
  }

 private:
  // The list's new length, the reply, is not needed.
  Async<void> push(const QueueMessage& message) const {
    Result<redis::Command> rpush = push_command(name_, message);
    if (!rpush) co_return std::move(rpush).error();
    Result<redis::Reply> reply = co_await connection_.execute(*rpush);
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
  }

  std::string name_;
  mutable EndpointConnection connection_;
  mutable AsyncSemaphore lock_{1};
};

class RedisQueueConsumer final : public FlagPausedConsumer {
 public:
  RedisQueueConsumer(std::string name, redis::Url url, EndpointConnection connection)
      : name_(std::move(name)), url_(std::move(url)), connection_(std::move(connection)),
        blpop_({"BLPOP", name_, kBlockSeconds}) {}

  // An entry that does not read as a message is a failure, and is gone from the list.
  Async<std::optional<QueueMessage>> receive() const override {
    if (paused()) co_return std::optional<QueueMessage>();
    AsyncSemaphore::Permit permit = co_await take(lock_);
    Result<redis::Reply> reply = co_await connection_.execute(blpop_);
    if (!reply) co_return std::move(reply).error();
    Result<std::optional<std::string>> entry = popped_entry(*reply);
    if (!entry) co_return std::move(entry).error();
    if (!*entry) co_return std::optional<QueueMessage>();
    Result<QueueMessage> message = message_from_json(**entry);
    if (!message) co_return std::move(message).error();
    hold(message->id, std::move(**entry));
    co_return std::optional<QueueMessage>(std::move(*message));
  }

  Async<void> ack(std::string_view message_id) const override {
    std::lock_guard lock(held_mu_);
    if (auto found = held_.find(message_id); found != held_.end()) held_.erase(found);
    co_return Status{};
  }

  // Back at the tail after the wait, with retry_count one higher, over a connection of its
  // own (the consumer's may be blocked in BLPOP); an id this consumer does not hold only
  // waits. When the push fails the message stays held and the failure is returned, so a
  // later nack can try again.
  Async<void> nack(std::string_view message_id) const override {
    std::string id(message_id);
    log_info("Message negatively acknowledged (will be ret...retried): " + id);
    co_await platform::runtime::sleep_for(kRetryDelay);
    std::optional<std::string> entry = release(id);
    if (entry) {
      Status pushed = co_await push_back(*entry);
      if (!pushed) {
        hold(id, std::move(*entry));
        co_return pushed;
      }
    }
    log_info("Message scheduled for retry: " + id + " (after 1s delay)");
    co_return Status{};
  }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The held entry as a message once more, with retry_count one higher.
  Async<void> push_back(const std::string& entry) const {
    Result<QueueMessage> message = message_from_json(entry);
    if (!message) co_return std::move(message).error();
    if (message->retry_count < std::numeric_limits<uint32_t>::max()) ++message->retry_count;
    Result<redis::Command> rpush = push_command(name_, *message);
    if (!rpush) co_return std::move(rpush).error();
    Result<redis::Reply> reply = co_await one_call(url_, *rpush);
    if (!reply) co_return std::move(reply).error();
    co_return Status{};
  }

  void hold(const std::string& id, std::string entry) const {
    std::lock_guard lock(held_mu_);
    held_.insert_or_assign(id, std::move(entry));
  }

  std::optional<std::string> release(const std::string& id) const {
    std::lock_guard lock(held_mu_);
    auto found = held_.find(id);
    if (found == held_.end()) return std::nullopt;
    std::optional<std::string> entry(std::move(found->second));
    held_.erase(found);
    return entry;
  }

  std::string name_;
  redis::Url url_;
  mutable EndpointConnection connection_;
  const redis::Command blpop_;  // the same for every receive
  mutable AsyncSemaphore lock_{1};
  mutable std::mutex held_mu_;
  // Handed out and not yet settled: each entry's text as it was taken, by message id. Keeping
  // the text spares a receive copying the message it returns.
  mutable std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> held_;
};

}  // namespace

Async<std::unique_ptr<QueueProducer>> RedisQueue::create_producer() const {
  Result<EndpointConnection> connection = co_await open_endpoint(url_, kRequestLimit);
  if (!connection) co_return std::move(connection).error();
  co_return std::unique_ptr<QueueProducer>(std::make_unique<RedisQueueProducer>(name_, std::move(*connection)));
}

Async<std::unique_ptr<QueueConsumer>> RedisQueue::create_consumer(std::string_view) const {
  Result<EndpointConnection> connection = co_await open_endpoint(url_, kBlockingRequestLimit);
  if (!connection) co_return std::move(connection).error();
  co_return std::unique_ptr<QueueConsumer>(
      std::make_unique<RedisQueueConsumer>(name_, url_, std::move(*connection)));
}

Async<QueueStats> RedisQueue::get_stats() const {
  redis::Command llen({"LLEN", name_});
  Result<redis::Reply> reply = co_await one_call(url_, llen);
  if (!reply) co_return std::move(reply).error();
  Result<int64_t> length = reply->integer();
  if (!length) co_return std::move(length).error();
  QueueStats stats;
  stats.queue_name = name_;
  stats.message_count = static_cast<uint64_t>(*length);
  co_return stats;
}

Async<void> RedisQueue::purge() const {
  redis::Command del({"DEL", name_});
  Result<redis::Reply> reply = co_await one_call(url_, del);
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

Async<void> RedisQueue::destroy() const { co_return co_await purge(); }

Async<ConnectionHandle> open_redis_pooled_connection(std::string_view connection_string) {
  Result<redis::Url> url = redis::parse_url(connection_string);
  if (!url) co_return std::move(url).error();
  redis::ClientOptions options;
  options.retries = 0;  // an unreachable server fails the queue's creation at once
  Result<redis::Client> client = co_await redis::Client::connect(std::move(*url), options);
  if (!client) co_return std::move(client).error();
  co_return ConnectionHandle(std::make_shared<RedisPooledConnection>(std::move(*client)));
}

}  // namespace zolk::queue::backends

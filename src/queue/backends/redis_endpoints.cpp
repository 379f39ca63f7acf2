// The Redis queue's producer and consumer. Covered by
// tests/native/queue/queue_contract_test.cpp and redis_queue_test.cpp.
#include "queue/backends/redis_endpoints.h"

#include <chrono>
#include <limits>

#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"

namespace zolk::queue::backends {
namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
constexpr auto kRetryDelay = 1s;

// A connection on the caller's loop; `request_limit` bounds each of its requests.
Task<Result<redis::SingleConnection>> open_connection(const redis::Url& url, redis::Millis request_limit) {
  return redis::SingleConnection::open(url, kRequestLimit, request_limit);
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

}  // namespace

Task<Result<redis::Reply>> one_call(const redis::Url& url, const redis::Command& command) {
  Result<redis::SingleConnection> connection = co_await open_connection(url, kRequestLimit);
  if (!connection) co_return std::move(connection).error();
  co_return co_await connection->execute(command);
}

Task<Result<EndpointConnection>> EndpointConnection::open(const redis::Url& url, redis::Millis request_limit) {
  Result<redis::SingleConnection> opened = co_await open_connection(url, request_limit);
  if (!opened) co_return std::move(opened).error();
  co_return EndpointConnection(url, request_limit, std::move(*opened));
}

Task<Result<redis::Reply>> EndpointConnection::execute(const redis::Command& command) {
  if (!connection_ || !connection_->usable()) {
    connection_.reset();
    Result<redis::SingleConnection> opened = co_await open_connection(url_, request_limit_);
    if (!opened) co_return std::move(opened).error();
    connection_.emplace(std::move(*opened));
  }
  co_return co_await connection_->execute(command);
}

Task<Status> RedisQueueProducer::send(QueueMessage message) const {
  auto permit = co_await one_at_a_time_.acquire();
  co_return co_await push(message);
}

Task<Status> RedisQueueProducer::send_batch(std::vector<QueueMessage> messages) const {
  auto permit = co_await one_at_a_time_.acquire();
  for (const QueueMessage& message : messages) {
    Status pushed = co_await push(message);
    if (!pushed) co_return pushed;
  }
  co_return Status{};
}

// The list's new length, the reply, is not needed.
Task<Status> RedisQueueProducer::push(const QueueMessage& message) const {
  Result<redis::Command> rpush = push_command(name_, message);
  if (!rpush) co_return std::move(rpush).error();
  Result<redis::Reply> reply = co_await connection_.execute(*rpush);
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

Task<Result<std::optional<QueueMessage>>> RedisQueueConsumer::receive() const {
  if (paused()) co_return std::optional<QueueMessage>();
  auto permit = co_await one_at_a_time_.acquire();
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

Task<Status> RedisQueueConsumer::ack(std::string_view message_id) const {
  (void)release_oldest(message_id);
  co_return Status{};
}

Task<Status> RedisQueueConsumer::nack(std::string_view message_id) const {
  std::string id(message_id);
  log_info("Message negatively acknowledged (will be ret...retried): " + id);
  co_await platform::runtime::sleep_for(kRetryDelay);
  std::optional<std::string> entry = release_oldest(id);
  if (entry) {
    Status pushed = co_await push_back(*entry);
    if (!pushed) {
      hold_as_oldest(id, std::move(*entry));
      co_return pushed;
    }
  }
  log_info("Message scheduled for retry: " + id + " (after 1s delay)");
  co_return Status{};
}

// The held entry as a message once more, with retry_count one higher.
Task<Status> RedisQueueConsumer::push_back(const std::string& entry) const {
  Result<QueueMessage> message = message_from_json(entry);
  if (!message) co_return std::move(message).error();
  if (message->retry_count < std::numeric_limits<uint32_t>::max()) ++message->retry_count;
  Result<redis::Command> rpush = push_command(name_, *message);
  if (!rpush) co_return std::move(rpush).error();
  Result<redis::Reply> reply = co_await one_call(url_, *rpush);
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

void RedisQueueConsumer::hold(const std::string& id, std::string entry) const {
  std::lock_guard lock(held_mu_);
  auto [held, first] = held_.try_emplace(id);
  if (first)
    held->second.oldest = std::move(entry);
  else
    held->second.newer.push_back(std::move(entry));
}

// Ahead of any entry handed out under the id since: the entry a failed nack took keeps its
// place, and the next nack of the id tries it first.
void RedisQueueConsumer::hold_as_oldest(const std::string& id, std::string entry) const {
  std::lock_guard lock(held_mu_);
  auto [held, first] = held_.try_emplace(id);
  HeldEntries& entries = held->second;
  if (!first) entries.newer.insert(entries.newer.begin(), std::move(entries.oldest));
  entries.oldest = std::move(entry);
}

std::optional<std::string> RedisQueueConsumer::release_oldest(std::string_view id) const {
  std::lock_guard lock(held_mu_);
  auto found = held_.find(id);
  if (found == held_.end()) return std::nullopt;
  HeldEntries& entries = found->second;
  std::optional<std::string> entry(std::move(entries.oldest));
  if (entries.newer.empty()) {
    held_.erase(found);
  } else {
    entries.oldest = std::move(entries.newer.front());
    entries.newer.erase(entries.newer.begin());
  }
  return entry;
}

}  // namespace zolk::queue::backends

// The Redis queue's producer and consumer. Covered by
// tests/native/queue/queue_contract_test.cpp and redis_queue_test.cpp.
#include "queue/backends/redis_endpoints.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <limits>
#include <tuple>

#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"

namespace zolk::queue::backends {
namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
constexpr auto kRetryDelay = 1s;
// How long an ended pop's reply is waited for before the pop is ended once more.
constexpr redis::Millis kUnblockedReplyWait{100};
constexpr const char* kReceiveCancelled = "the receive was cancelled";
constexpr const char* kNackCancelled = "the nack was cancelled before it put anything back";

void log_info(const std::string& text) {
  if (platform::log_enabled()) platform::log_event(platform::LogLevel::Info, kLogTarget, text);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Awaits `task` run on a coroutine of its own that no cancellation reaches, for work that must
// not be cut short once begun; the task bounds its own time. A caller already cancelled turns
// throw_if_cancelled off first: its await would throw otherwise.
template <class T>
Task<T> to_its_end(Task<T> task) {
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(loop, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Result<redis::Command> push_command(const std::string& key, const QueueMessage& message) {
  Result<std::string> json = to_json(message);
  if (!json) return std::move(json).error();
  return redis::Command({"RPUSH", key, *json});
}

// BLPOP's answer: nothing when the wait ran out, else the entry taken from the list.
Result<std::optional<std::string>> popped_entry(Result<redis::Reply> reply) {
  if (!reply) return std::move(reply).error();
  if (reply->is_nil()) return std::optional<std::string>();
  Result<std::vector<std::string>> key_and_entry = reply->text_list();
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

Task<Result<redis::Reply>> one_call(const redis::Url& url, const redis::Command& command, redis::Millis limit) {
  Result<redis::SingleConnection> connection = co_await redis::SingleConnection::open(url, limit, limit);
  if (!connection) co_return std::move(connection).error();
  co_return co_await connection->execute(command);
}

Task<Result<EndpointConnection>> EndpointConnection::open(const redis::Url& url, Requests requests) {
  EndpointConnection endpoint(url, requests);
  Status connected = co_await endpoint.connect();
  if (!connected) co_return std::move(connected).error();
  co_return std::move(endpoint);
}

Task<Status> EndpointConnection::connect() {
  connection_.reset();
  client_id_.clear();
  redis::Millis request_limit = requests_ == Requests::Blocking ? kBlockingRequestLimit : kRequestLimit;
  Result<redis::SingleConnection> opened = co_await redis::SingleConnection::open(url_, kRequestLimit, request_limit);
  if (!opened) co_return std::move(opened).error();
  connection_.emplace(std::move(*opened));
  if (requests_ == Requests::Blocking) {
    redis::Command client_id({"CLIENT", "ID"});
    Result<redis::Reply> id = co_await connection_->execute(client_id);
    if (id && id->integer()) client_id_ = std::to_string(id->integer().value());
  }
  co_return Status{};
}

bool EndpointConnection::usable() const { return connection_ && connection_->usable(); }

Task<Result<redis::Reply>> EndpointConnection::execute(const redis::Command& command) {
  if (!usable()) {
    if (Status connected = co_await connect(); !connected) co_return std::move(connected).error();
  }
  if (requests_ == Requests::Blocking) co_return co_await connection_->execute_or_owe(command);
  co_return co_await connection_->execute(command);
}

// CLIENT UNBLOCK ends the command's wait as if its time had run out. It can reach the server
// before the command does (it then finds nothing blocked, and the command blocks after it), so
// it is sent again while no reply comes. Whatever it answers, the owed reply tells what the
// command did; without the id, that reply is still read while the command may answer.
Task<Result<redis::Reply>> EndpointConnection::end_blocked_request() {
  Clock::time_point deadline = Clock::now() + kEndBlockedPopLimit;
  auto left = [deadline] { return std::chrono::ceil<redis::Millis>(deadline - Clock::now()); };
  redis::Command unblock({"CLIENT", "UNBLOCK", client_id_});
  while (connection_->owes_reply() && left() > redis::Millis::zero()) {
    if (!client_id_.empty()) (void)co_await one_call(url_, unblock, left());
    Result<redis::Reply> reply = co_await connection_->read_owed_reply(std::min(left(), kUnblockedReplyWait));
    if (reply || !connection_->owes_reply()) co_return reply;
  }
  connection_.reset();
  co_return Error::redis("the blocked request was not answered within " +
                         std::to_string(kEndBlockedPopLimit.count()) + " ms of being ended");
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

// A receive hands out what it took, or gives it back: after the pop, nothing but the return
// stands between the entry and the caller, so a receive cancelled up to then (its BLPOP cut
// short, or its coroutine cancelled while the reply was read) gives the entry back and fails.
Task<Result<std::optional<QueueMessage>>> RedisQueueConsumer::receive() const {
  if (paused()) co_return std::optional<QueueMessage>();
  auto permit = co_await one_at_a_time_.acquire();
  Result<std::optional<std::string>> taken = std::exchange(kept_, std::nullopt);
  if (!*taken) taken = popped_entry(co_await connection_.execute(blpop_));
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await to_its_end(give_back(std::move(taken)));
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return Error::other(kReceiveCancelled);
  }
  if (!taken) co_return std::move(taken).error();
  if (!*taken) co_return std::optional<QueueMessage>();
  Result<QueueMessage> message = message_from_json(**taken);
  if (!message) co_return std::move(message).error();
  hold(message->id, std::move(**taken));
  co_return std::optional<QueueMessage>(std::move(*message));
}

// What a cancelled receive took goes back to the head of the list at once, where the next
// receive of any consumer finds it first; the consumer then holds nothing a gone caller was
// owed, and may be dropped. A pop the receive left blocked on the server is ended and its reply
// read first: closing the connection on it would lose the entry it may have taken. When the
// server cannot take the entry back, the consumer keeps it for its next receive.
Task<void> RedisQueueConsumer::give_back(Result<std::optional<std::string>> taken) const {
  if (connection_.owes_reply()) taken = popped_entry(co_await connection_.end_blocked_request());
  if (!taken || !*taken) co_return;
  redis::Command lpush({"LPUSH", name_, **taken});
  if (!co_await connection_.execute(lpush)) kept_ = std::move(**taken);
}

Task<Status> RedisQueueConsumer::ack(std::string_view message_id) const {
  release_oldest_unclaimed(message_id);
  co_return Status{};
}

// A nack's claim on the entry it puts back, from its call to the push's end; an ack or another
// nack of the id meanwhile passes the entry by. Unless the push succeeded, the entry is listed
// unclaimed again where it was, also when the nack throws or its coroutine is destroyed.
class RedisQueueConsumer::Claim {
 public:
  Claim(const RedisQueueConsumer& consumer, const std::string& id) : consumer_(consumer), id_(id) {
    if (auto claimed = consumer.claim_oldest_unclaimed(id_)) std::tie(number_, entry_) = std::move(*claimed);
  }
  ~Claim() {
    if (number_) consumer_.end_claim(id_, number_, false);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  bool holds_entry() const { return number_ != 0; }
  const std::string& entry() const { return entry_; }
  void pushed() { consumer_.end_claim(id_, std::exchange(number_, 0), true); }

 private:
  const RedisQueueConsumer& consumer_;
  const std::string& id_;
  uint64_t number_ = 0;
  std::string entry_;
};

Task<Status> RedisQueueConsumer::nack(std::string_view message_id) const {
  std::string id(message_id);
  log_info("Message negatively acknowledged (will be ret...retried): " + id);
  Claim claim(*this, id);
  co_await platform::runtime::sleep_for(kRetryDelay);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error::other(kNackCancelled);
  if (claim.holds_entry()) {
    Status pushed = co_await to_its_end(push_back(claim.entry()));
    if (!pushed) co_return pushed;
    claim.pushed();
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
  held_[id].push_back(HeldEntry{std::move(entry)});
}

RedisQueueConsumer::HeldEntries::iterator RedisQueueConsumer::oldest_unclaimed(HeldEntries& entries) {
  return std::find_if(entries.begin(), entries.end(), [](const HeldEntry& e) { return e.claim == 0; });
}

void RedisQueueConsumer::release_oldest_unclaimed(std::string_view id) const {
  std::lock_guard lock(held_mu_);
  auto found = held_.find(id);
  if (found == held_.end()) return;
  auto oldest = oldest_unclaimed(found->second);
  if (oldest == found->second.end()) return;
  found->second.erase(oldest);
  if (found->second.empty()) held_.erase(found);
}

std::optional<std::pair<uint64_t, std::string>> RedisQueueConsumer::claim_oldest_unclaimed(std::string_view id) const {
  std::lock_guard lock(held_mu_);
  auto found = held_.find(id);
  if (found == held_.end()) return std::nullopt;
  auto oldest = oldest_unclaimed(found->second);
  if (oldest == found->second.end()) return std::nullopt;
  oldest->claim = ++last_claim_;
  return std::pair(oldest->claim, oldest->text);
}

// A claimed entry leaves the list only here, so it is still listed.
void RedisQueueConsumer::end_claim(std::string_view id, uint64_t claim, bool pushed) const {
  std::lock_guard lock(held_mu_);
  auto found = held_.find(id);
  assert(found != held_.end());
  HeldEntries& entries = found->second;
  auto entry = std::find_if(entries.begin(), entries.end(), [claim](const HeldEntry& e) { return e.claim == claim; });
  assert(entry != entries.end());
  if (!pushed) {
    entry->claim = 0;
    return;
  }
  entries.erase(entry);
  if (entries.empty()) held_.erase(found);
}

}  // namespace zolk::queue::backends

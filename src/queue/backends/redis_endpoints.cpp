// The Redis queue's producer and consumer. Covered by
// tests/native/queue/queue_contract_test.cpp, redis_queue_test.cpp and redis_outage_test.cpp.
#include "queue/backends/redis_endpoints.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <chrono>
#include <limits>
#include <tuple>

#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"
#include "queue/backends/redis_put_back.h"

namespace zolk::queue::backends {
namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
constexpr auto kRetryDelay = 1s;
constexpr const char* kReceiveCancelled = "the receive was cancelled";
constexpr const char* kNackCancelled = "the nack was cancelled before it put anything back";

void log_info(const std::string& text) {
  if (platform::log_enabled()) platform::log_event(platform::LogLevel::Info, kLogTarget, text);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

Result<redis::Command> push_command(const std::string& key, const QueueMessage& message) {
  Result<std::string> json = to_json(message);
  if (!json) return std::move(json).error();
  return redis::Command({"RPUSH", key, *json});
}

// A held entry as a message once more, with retry_count one higher: its text for the list.
Result<std::string> retried(const std::string& entry) {
  Result<QueueMessage> message = message_from_json(entry);
  if (!message) return std::move(message).error();
  if (message->retry_count < std::numeric_limits<uint32_t>::max()) ++message->retry_count;
  return to_json(*message);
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

// A call on an endpoint the parent process made, from a forked child.
Error opened_by_parent(std::string_view endpoint, const std::string& name) {
  return Error::redis(platform::runtime::opened_before_fork(std::string(endpoint) + " of the Redis queue '" + name + "'"));
}

}  // namespace

Task<Result<redis::Reply>> one_call(const redis::Url& url, const redis::Command& command, redis::Millis limit) {
  Result<redis::SingleConnection> connection = co_await redis::SingleConnection::open(url, limit, limit);
  if (!connection) co_return std::move(connection).error();
  co_return co_await connection->execute(command);
}

Task<std::string> server_run(redis::SingleConnection& connection) {
  constexpr std::string_view kField = "run_id:";
  redis::Command info({"INFO", "server"});
  Result<redis::Reply> reply = co_await connection.execute(info);
  if (!reply) co_return std::string();
  Result<std::optional<std::string>> text = reply->optional_text();
  if (!text || !*text) co_return std::string();
  size_t at = (*text)->find(kField);
  if (at == std::string::npos) co_return std::string();
  at += kField.size();
  co_return (*text)->substr(at, (*text)->find_first_of("\r\n", at) - at);
}

Task<ClientOnServer> client_on_server(redis::SingleConnection& connection) {
  ClientOnServer client;
  redis::Command client_id({"CLIENT", "ID"});
  Result<redis::Reply> id = co_await connection.execute(client_id);
  if (id && id->integer()) client.client_id = std::to_string(id->integer().value());
  if (!client.client_id.empty()) client.server_run = co_await server_run(connection);
  co_return client;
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
  server_run_.clear();
  redis::Millis request_limit = requests_ == Requests::Blocking ? kBlockingRequestLimit : kRequestLimit;
  const Clock::time_point deadline = Clock::now() + kRequestLimit;
  Result<redis::SingleConnection> opened = co_await redis::SingleConnection::open(url_, kRequestLimit, request_limit);
  if (!opened) co_return std::move(opened).error();
  connection_.emplace(std::move(*opened));
  if (requests_ == Requests::Blocking) {
    // Asked within the opening's limit: the connection's own request limit is the blocking
    // one, which gave CLIENT ID and INFO each a BLPOP's time. Cut short, the connection is
    // closed and the ids stay unknown, as when the server does not answer them.
    std::optional<ClientOnServer> client = co_await platform::runtime::with_timeout(
        client_on_server(*connection_), std::max(Clock::duration::zero(), deadline - Clock::now()));
    if (client) {
      client_id_ = std::move(client->client_id);
      server_run_ = std::move(client->server_run);
    }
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

EndpointConnection::Owing EndpointConnection::take_owing() {
  assert(owes_reply());
  Owing owing{std::move(*connection_), std::move(client_id_), std::move(server_run_)};
  connection_.reset();
  client_id_.clear();
  server_run_.clear();
  return owing;
}

Task<Status> RedisQueueProducer::send(QueueMessage message) const {
  if (made_.forked_since()) co_return opened_by_parent("the producer", name_);
  auto permit = co_await one_at_a_time_.acquire();
  co_return co_await push(message);
}

Task<Status> RedisQueueProducer::send_batch(std::vector<QueueMessage> messages) const {
  if (made_.forked_since()) co_return opened_by_parent("the producer", name_);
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

RedisQueueConsumer::RedisQueueConsumer(std::string name, redis::Url url, EndpointConnection connection,
                                       redis::Background& background)
    : name_(std::move(name)), url_(std::move(url)), connection_(std::move(connection)),
      blpop_({"BLPOP", name_, kBlockSeconds}), background_(background), cut_pops_(std::make_shared<CutPops>()) {}

// A receive hands out what it took, or leaves it to the background: after the pop, nothing
// but the return stands between the entry and the caller, so a receive cut short up to then
// (its BLPOP cut short, or its coroutine cancelled while the reply was read) hands the pop or
// the entry over and fails at once. The next receive pops over a new connection meanwhile.
Task<Result<std::optional<QueueMessage>>> RedisQueueConsumer::receive() const {
  if (made_.forked_since()) co_return opened_by_parent("the consumer", name_);
  if (paused()) co_return std::optional<QueueMessage>();
  auto permit = co_await one_at_a_time_.acquire();
  Result<std::optional<std::string>> taken = popped_entry(co_await connection_.execute(blpop_));
  if (connection_.owes_reply()) {  // cancelled, or past its limit: the failure says which
    CutPop pop(name_, connection_.take_owing(), CutPops::begin(cut_pops_));
    background_.spawn(finish_cut_pop(background_, url_, std::move(pop)));
    co_return std::move(taken).error();
  }
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    if (taken && *taken) {
      PutBack entry(name_, PutBack::End::Head, {std::move(**taken)});
      background_.spawn(put_back_taken(background_, url_, std::move(entry), CutPops::begin(cut_pops_)));
    }
    co_return Error::other(kReceiveCancelled);
  }
  if (!taken) co_return std::move(taken).error();
  if (!*taken) co_return std::optional<QueueMessage>();
  Result<QueueMessage> message = message_from_json(**taken);
  if (!message) co_return std::move(message).error();
  held_->hold(message->id, std::move(**taken));
  co_return std::optional<QueueMessage>(std::move(*message));
}

void RedisQueueConsumer::give_back(std::vector<QueueMessage> taken) const {
  if (made_.forked_since()) return;
  std::vector<std::string> entries;
  for (const QueueMessage& message : taken) {
    if (std::optional<std::string> entry = held_->take_back(message)) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) return;
  // After what receives cut before left: a batch's cut pop is ended before the entries it
  // took go back, so that an entry the pop is served meanwhile does not land ahead of them.
  PutBack put(name_, PutBack::End::Head, std::move(entries));
  background_.spawn(put_back_after_pops(background_, url_, std::move(put), cut_pops_, cut_pops_->begun()));
}

Task<Status> RedisQueueConsumer::ack(std::string_view message_id) const {
  if (made_.forked_since()) co_return opened_by_parent("the consumer", name_);
  held_->release_oldest_unclaimed(message_id);
  co_return Status{};
}

// A nack's claim on the entry it puts back, from its call to the push's end; an ack or another
// nack of the id meanwhile passes the entry by. Unless the push succeeded, the entry is listed
// unclaimed again where it was, when the claim goes: with the nack (it failed, threw or its
// coroutine was destroyed), or with the background push it was handed to.
class RedisQueueConsumer::Claim {
 public:
  Claim(std::shared_ptr<HeldEntries> held, std::string id) : held_(std::move(held)), id_(std::move(id)) {
    if (auto claimed = held_->claim_oldest_unclaimed(id_)) std::tie(number_, entry_) = std::move(*claimed);
  }
  ~Claim() {
    if (number_) held_->end_claim(id_, number_, false);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  bool holds_entry() const { return number_ != 0; }
  const std::string& id() const { return id_; }
  const std::string& entry() const { return entry_; }
  void pushed() { held_->end_claim(id_, std::exchange(number_, 0), true); }

 private:
  std::shared_ptr<HeldEntries> held_;
  std::string id_;
  uint64_t number_ = 0;
  std::string entry_;
};

Task<Status> RedisQueueConsumer::nack(std::string_view message_id) const {
  if (made_.forked_since()) co_return opened_by_parent("the consumer", name_);
  auto claim = std::make_shared<Claim>(held_, std::string(message_id));
  log_info("Message negatively acknowledged (will be ret...retried): " + claim->id());
  co_await platform::runtime::sleep_for(kRetryDelay);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error::other(kNackCancelled);
  if (claim->holds_entry()) {
    Result<std::string> entry = retried(claim->entry());
    if (!entry) co_return std::move(entry).error();
    Result<redis::SingleConnection> connection = co_await redis::SingleConnection::open(url_, kRequestLimit, kRequestLimit);
    if (!connection) co_return std::move(connection).error();
    // Known before the push, so that a push whose reply is lost can be ended on the server.
    ClientOnServer client = co_await client_on_server(*connection);
    redis::Command rpush({"RPUSH", name_, *entry});
    Result<redis::Reply> reply = co_await connection->execute_or_owe(rpush);
    if (!reply && (connection->owes_reply() || !connection->usable())) {
      EndpointConnection::Owing pushed{std::move(*connection), std::move(client.client_id), std::move(client.server_run)};
      hand_over_push(std::move(claim), std::move(*entry), std::move(pushed));
      co_return std::move(reply).error();
    }
    if (!reply) co_return std::move(reply).error();  // refused: the claim lets go of the entry
    claim->pushed();
  }
  log_info("Message scheduled for retry: " + claim->id() + " (after 1s delay)");
  co_return Status{};
}

// A push whose outcome is not known yet (its reply still owed, or lost with its connection):
// the background learns it and finishes the push, the entry staying claimed until it landed.
void RedisQueueConsumer::hand_over_push(std::shared_ptr<Claim> claim, std::string entry,
                                        EndpointConnection::Owing pushed) const {
  auto settled = [claim = std::move(claim)](bool landed) {
    if (!landed) return;
    claim->pushed();
    log_info("Message scheduled for retry: " + claim->id() + " (after 1s delay)");
  };
  PutBack put(name_, PutBack::End::Tail, {std::move(entry)}, std::move(settled));
  put.outcome_in_doubt(true);  // its push went out: reported so even if the background never starts the work
  background_.spawn(put_back(background_, url_, std::move(put), std::move(pushed)));
}

void HeldEntries::hold(const std::string& id, std::string entry) {
  std::lock_guard lock(mu_);
  by_id_[id].push_back(Entry{std::move(entry)});
}

HeldEntries::Entries::iterator HeldEntries::oldest_unclaimed(Entries& entries) {
  return std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.claim == 0; });
}

void HeldEntries::release_oldest_unclaimed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return;
  auto oldest = oldest_unclaimed(found->second);
  if (oldest == found->second.end()) return;
  found->second.erase(oldest);
  if (found->second.empty()) by_id_.erase(found);
}

std::optional<std::pair<uint64_t, std::string>> HeldEntries::claim_oldest_unclaimed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return std::nullopt;
  auto oldest = oldest_unclaimed(found->second);
  if (oldest == found->second.end()) return std::nullopt;
  oldest->claim = ++last_claim_;
  return std::pair(oldest->claim, oldest->text);
}

// A claimed entry leaves the list only here, so it is still listed.
void HeldEntries::end_claim(std::string_view id, uint64_t claim, bool pushed) {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(id);
  assert(found != by_id_.end());
  Entries& entries = found->second;
  auto entry = std::find_if(entries.begin(), entries.end(), [claim](const Entry& e) { return e.claim == claim; });
  assert(entry != entries.end());
  if (!pushed) {
    entry->claim = 0;
    return;
  }
  entries.erase(entry);
  if (entries.empty()) by_id_.erase(found);
}

// Read back to compare, as ids may repeat: the rare path of a batch ended early.
std::optional<std::string> HeldEntries::take_back(const QueueMessage& message) {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(message.id);
  if (found == by_id_.end()) return std::nullopt;
  Entries& entries = found->second;
  for (auto entry = entries.end(); entry != entries.begin();) {
    --entry;
    if (entry->claim != 0) continue;
    Result<QueueMessage> held = message_from_json(entry->text);
    if (!held || *held != message) continue;
    std::string text = std::move(entry->text);
    entries.erase(entry);
    if (entries.empty()) by_id_.erase(found);
    return text;
  }
  return std::nullopt;
}

}  // namespace zolk::queue::backends

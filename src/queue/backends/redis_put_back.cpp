// Ending a cut receive's pop and putting entries back, on the Redis background loop.
// Covered by tests/native/queue/redis_outage_test.cpp, redis_queue_test.cpp and
// queue_contract_test.cpp.
#include "queue/backends/redis_put_back.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "queue/message.h"

namespace zolk::queue::backends {
namespace {

namespace redis = platform::redis;
using platform::LogLevel;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
// How long an ended pop's reply is waited for before the pop is ended once more.
constexpr redis::Millis kUnblockedReplyWait{100};
// After a refusal or a failed connection the next try waits, from the first delay, twice as
// long each time up to the longest: a server out of memory is not asked ten times a second.
constexpr redis::Millis kFirstRetryDelay{100};
constexpr redis::Millis kLongestRetryDelay{3000};

void log(LogLevel level, const std::string& text) {
  if (platform::log_enabled()) platform::log_event(level, kLogTarget, text);
}

redis::Command push_command(const std::string& key, PutBack::End end, const std::vector<std::string>& entries) {
  // LPUSH puts each argument at the head in turn, so the first in list order goes last.
  std::vector<std::string> args = {end == PutBack::End::Head ? "LPUSH" : "RPUSH", key};
  if (end == PutBack::End::Head) args.insert(args.end(), entries.rbegin(), entries.rend());
  else args.insert(args.end(), entries.begin(), entries.end());
  return redis::Command(args);
}

// BLPOP's answer as it came: nothing when its wait ran out, else the entry it took.
Result<std::optional<std::string>> taken_entry(Result<redis::Reply> reply) {
  if (!reply) return std::move(reply).error();
  if (reply->is_nil()) return std::optional<std::string>();
  Result<std::vector<std::string>> key_and_entry = reply->text_list();
  if (!key_and_entry) return std::move(key_and_entry).error();
  if (key_and_entry->size() != 2) return Error::redis("unexpected reply to BLPOP");
  return std::optional<std::string>(std::move((*key_and_entry)[1]));
}

class RetryDelay {
 public:
  // False when the wait was cancelled: the background is ending.
  Task<bool> wait() {
    redis::Millis now = next_;
    next_ = std::min(next_ * 2, kLongestRetryDelay);
    co_return co_await platform::runtime::sleep_for(now);
  }

 private:
  redis::Millis next_ = kFirstRetryDelay;
};

enum class Pushed { Landed, Refused, Unknown };

// A push's outcome once its command went out: a late reply is waited for as long as the
// connection lasts. An error reply leaves the connection in step (a refusal); a connection
// closed before the reply took the outcome with it.
Task<Pushed> outcome_of_push(redis::SingleConnection& connection, Result<redis::Reply>& reply) {
  while (connection.owes_reply()) reply = co_await connection.read_owed_reply(kRequestLimit);
  if (reply) co_return Pushed::Landed;
  co_return connection.usable() ? Pushed::Refused : Pushed::Unknown;
}

// Whether one of the entries is in the list. The entries of one push land together, so one
// found means the push ran.
Task<Result<bool>> one_is_listed(redis::SingleConnection& connection, const PutBack& entries) {
  for (const std::string& entry : entries.entries()) {
    redis::Command lpos({"LPOS", entries.key(), entry});
    Result<redis::Reply> position = co_await connection.execute(lpos);
    if (!position) co_return std::move(position).error();
    if (!position->is_nil()) co_return true;
  }
  co_return false;
}

// A push's outcome is learnt, never guessed: a late reply is waited for, and where the
// connection broke once the push was out, the list is looked at (LPOS) before pushing again.
// That neither loses nor doubles, with two exceptions no client can tell from the list: a
// byte-identical entry already waiting (one message sent twice) makes an entry not pushed look
// pushed, and an entry pushed and then taken by another consumer before the look makes it
// look not pushed, so it is pushed again: delivered twice rather than lost.
class Pusher {
 public:
  Pusher(redis::Url url, PutBack& entries, std::optional<redis::SingleConnection> pushed)
      : url_(std::move(url)), entries_(entries), connection_(std::move(pushed)), may_have_run_(connection_.has_value()) {}

  // One try: true once the entries are in the list.
  Task<bool> try_once() {
    Result<redis::Reply> reply = Error::redis("no reply yet");
    if (!connection_ || !connection_->owes_reply()) {
      if (!connection_ || !connection_->usable()) {
        connection_.reset();
        Result<redis::SingleConnection> opened = co_await redis::SingleConnection::open(url_, kRequestLimit, kRequestLimit);
        if (!opened) co_return false;
        connection_.emplace(std::move(*opened));
      }
      if (may_have_run_) {
        Result<bool> listed = co_await one_is_listed(*connection_, entries_);
        if (!listed || *listed) co_return listed && *listed;
        may_have_run_ = false;
      }
      reply = co_await connection_->execute_or_owe(entries_.push());
    }
    Pushed outcome = co_await outcome_of_push(*connection_, reply);
    may_have_run_ = outcome == Pushed::Unknown;
    if (outcome == Pushed::Refused && !std::exchange(reported_, true)) {
      log(LogLevel::Warn, "Putting message " + entries_.ids() + " back in " + entries_.key() +
                              " was refused, and is tried again until the server takes it: " + reply.error().text());
    }
    co_return outcome == Pushed::Landed;
  }

 private:
  redis::Url url_;
  PutBack& entries_;
  std::optional<redis::SingleConnection> connection_;
  bool may_have_run_;   // a push went out and its outcome went with its connection
  bool reported_ = false;
};

}  // namespace

PutBack::PutBack(std::string key, End end, std::vector<std::string> entries, std::function<void(bool)> settled)
    : key_(std::move(key)), entries_(std::move(entries)), push_(push_command(key_, end, entries_)),
      settled_(std::move(settled)) {}

PutBack::PutBack(PutBack&& other) noexcept
    : key_(std::move(other.key_)), entries_(std::move(other.entries_)), push_(std::move(other.push_)),
      settled_(std::move(other.settled_)), pending_(std::exchange(other.pending_, false)) {}

PutBack::~PutBack() {
  if (!pending_) return;
  platform::log_event(LogLevel::Error, kLogTarget,
                      "Message " + ids() + " was not put back in " + key_ + " before the Redis background ended");
  if (settled_) settled_(false);
}

std::string PutBack::ids() const {
  std::string ids;
  for (const std::string& entry : entries_) {
    Result<QueueMessage> message = message_from_json(entry);
    if (!ids.empty()) ids += ", ";
    ids += message ? message->id : "(an entry that is not a message)";
  }
  return ids;
}

void PutBack::landed() {
  pending_ = false;
  if (settled_) settled_(true);
}

// CLIENT UNBLOCK ends the pop's wait as if its time had run out. It can reach the server
// before the pop does (it then finds nothing blocked, and the pop blocks after it), so it is
// sent again while no reply comes; without the id, the pop ends by its own wait. Whatever the
// pop did, its reply tells. A connection that breaks first takes that reply with it: an entry
// the pop took then is gone with it, as for any client of BLPOP, and is reported.
Task<void> finish_cut_pop(redis::Url url, std::string key, EndpointConnection::Owing pop) {
  redis::Command unblock({"CLIENT", "UNBLOCK", pop.client_id});
  Result<redis::Reply> reply = Error::redis("no reply yet");
  while (pop.connection.owes_reply()) {
    if (!pop.client_id.empty()) (void)co_await one_call(url, unblock);
    reply = co_await pop.connection.read_owed_reply(kUnblockedReplyWait);
  }
  Result<std::optional<std::string>> taken = taken_entry(std::move(reply));
  if (!taken) {
    log(LogLevel::Warn, "A receive cut short on " + key + " lost its pop's reply: " + taken.error().text());
    co_return;
  }
  if (!*taken) co_return;
  std::vector<std::string> entries(1, std::move(**taken));  // no braced list in a co_await: g++ 12
  co_await put_back(std::move(url), PutBack(std::move(key), PutBack::End::Head, std::move(entries)));
}

Task<void> put_back(redis::Url url, PutBack entries, std::optional<redis::SingleConnection> pushed) {
  Pusher pusher(std::move(url), entries, std::move(pushed));
  RetryDelay delay;
  for (;;) {
    bool landed = co_await pusher.try_once();
    if (landed) co_return entries.landed();
    bool waited = co_await delay.wait();  // not in a condition: g++ 12
    if (!waited) co_return;               // the background ends: `entries` reports itself
  }
}

}  // namespace zolk::queue::backends

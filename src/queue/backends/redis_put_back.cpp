// Ending a cut receive's pop and putting entries back, on the Redis background loop.
// Covered by tests/native/queue/redis_outage_test.cpp, redis_push_fence_test.cpp,
// redis_queue_test.cpp and queue_contract_test.cpp.
#include "queue/backends/redis_put_back.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "platform/log_facade.h"
#include "platform/runtime/timer.h"
#include "queue/message.h"

namespace zolk::queue::backends {
namespace {

namespace redis = platform::redis;
using platform::LogLevel;
using platform::runtime::AsyncSemaphore;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "zolk::queue::backends::redis_backend";
// How long a cut pop's reply is first waited for before CLIENT UNBLOCK is sent, and again
// after each unblock that found nothing blocked, twice as long each time up to the longest.
constexpr redis::Millis kFirstReplyWait{100};
constexpr redis::Millis kLongestReplyWait{1000};
// After a refusal or a failed connection the next try waits, from the first delay, twice as
// long each time up to the longest: a server out of memory is not asked ten times a second.
constexpr redis::Millis kFirstRetryDelay{100};
constexpr redis::Millis kLongestRetryDelay{3000};
// How often a give-back looks whether the pops before it have ended.
constexpr redis::Millis kPopsPoll{5};

void log(LogLevel level, const std::string& text) {
  if (platform::log_enabled(level)) platform::log_event(level, kLogTarget, text);
}

redis::Millis left_until(Clock::time_point deadline) {
  return std::max(redis::Millis(0), std::chrono::ceil<redis::Millis>(deadline - Clock::now()));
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

// A connection the background opened for itself, holding one of its slots while it is open.
struct OwnConnection {
  AsyncSemaphore::Permit slot;
  redis::SingleConnection connection;
};

Task<std::optional<AsyncSemaphore::Permit>> take_slot(AsyncSemaphore& slots) { co_return co_await slots.acquire(); }

// Connects within `limit` in all, the wait for one of the server's slots included; each
// request on it then has `limit` too. The caller holds no other slot (Background).
Task<Result<OwnConnection>> open_own(redis::Background& background, const redis::Url& url, redis::Millis limit) {
  Clock::time_point deadline = Clock::now() + limit;
  std::optional<std::optional<AsyncSemaphore::Permit>> slot =
      co_await platform::runtime::with_timeout(take_slot(background.connection_slots(url)), limit);
  if (!slot) co_return Error::redis("every connection of the Redis background stayed busy for " +
                                    std::to_string(limit.count()) + " ms");
  Result<redis::SingleConnection> opened = co_await redis::SingleConnection::open(url, left_until(deadline), limit);
  if (!opened) co_return std::move(opened).error();
  co_return OwnConnection{std::move(**slot), std::move(*opened)};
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

// CLIENT UNBLOCK for one cut pop, over a connection of the background's kept across tries. It
// goes only to the server run the pop's connection was made to: a restarted server gives out
// ids from 1 again, and the old id would end another client's wait. The connection's request
// limit is set as it opens, so the caller bounds each try by what is left of the pop's.
class Unblocker {
 public:
  Unblocker(redis::Background& background, redis::Url url, const EndpointConnection::Owing& pop)
      : background_(background), url_(std::move(url)), unblock_({"CLIENT", "UNBLOCK", pop.client_id}),
        run_(pop.server_run), hopeless_(pop.client_id.empty() || pop.server_run.empty()) {}

  // True when the pop was still blocked and has been ended as if its wait ran out: then it
  // took nothing. False when it was not blocked (not there yet, or answered already), or
  // when it cannot be told.
  Task<bool> ended_the_pop(Clock::time_point deadline) {
    if (hopeless_) co_return false;
    if (!connection_ || !connection_->connection.usable()) {
      connection_.reset();
      Result<OwnConnection> opened = co_await open_own(background_, url_, std::min(kRequestLimit, left_until(deadline)));
      if (!opened) co_return false;
      std::string run = co_await server_run(opened->connection);
      if (run != run_) {
        hopeless_ = !run.empty();  // another run: the pop's connection went with the old one
        co_return false;
      }
      connection_.emplace(std::move(*opened));
    }
    Result<redis::Reply> reply = co_await connection_->connection.execute(unblock_);
    if (!reply) co_return false;
    Result<int64_t> unblocked = reply->integer();
    co_return unblocked && *unblocked == 1;
  }

 private:
  redis::Background& background_;
  redis::Url url_;
  redis::Command unblock_;
  std::string run_;
  bool hopeless_;
  std::optional<OwnConnection> connection_;
};

enum class Pushed { Landed, Refused, Unknown };

// `op`'s value, or nothing once the background's end leaves kExitFenceTime of its drain.
template <class T>
Task<std::optional<T>> unless_fence_due(redis::Background& background, Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || background.until_drain_leaves(kExitFenceTime));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The pause after a try that did not land: none when the exit's fence fell due during the try,
// and cut short when it falls due, so that a delay of up to 3 s does not outlast the drain's
// last second without another try; after a try made within the fence, the first delay, so that
// a try whose connection fails at once (a server going down) is not made again without a pause
// for the rest of the drain. False when the background's end cancelled it.
Task<bool> pause_after_try(redis::Background& background, RetryDelay& delay, bool tried_within_fence) {
  if (tried_within_fence) co_return co_await platform::runtime::sleep_for(kFirstRetryDelay);
  std::optional<bool> waited = co_await unless_fence_due(background, delay.wait());
  co_return waited.value_or(true);
}

// A server before 6.0.6 has no LPOS: it answers as for any command it does not know.
bool no_such_command(const Error& error) { return error.text().starts_with("ERR unknown command"); }

// A push's outcome is learnt, never guessed: its reply is waited for, and where it did not come
// the push's connection is ended on the server, then the list is looked at (LPOS) before
// pushing again. Closing our end would not do: bytes a link still holds may reach the server
// after the look, and land a second time. The kill goes only to the server run the connection
// was made on, as a restarted server gives out ids from 1 again; it answers 0 when the
// connection is gone already, which fences as well.
//
// That neither loses nor doubles, with exceptions no client can tell from the list: a
// byte-identical entry already waiting (one message sent twice) makes an entry not pushed look
// pushed; an entry pushed and then taken by another consumer before the look makes it look not
// pushed, so it is pushed again: delivered twice rather than lost; a push that cannot be ended
// on the server (its id or run unknown, another run, CLIENT KILL refused) is looked for and
// pushed again, and may still land after the look; and a server without LPOS cannot be asked,
// so the entry is pushed again. Those last two are logged, once each.
//
// The entries' outcome is in doubt (PutBack::outcome_in_doubt) from the moment a push goes out
// until it is answered, or is both ended on the server and looked for; and for good once a push
// that may have landed, or may land yet, could not be ruled out.
class Pusher {
 public:
  Pusher(redis::Background& background, redis::Url url, PutBack& entries, std::optional<EndpointConnection::Owing> pushed)
      : background_(background), url_(std::move(url)), entries_(entries), handed_over_(std::move(pushed)) {}

  // One try: true once the entries are in the list. The same at the background's end as before
  // it, so that a server that takes writes again late in the drain still gets them; the drain's
  // end cuts short what is left of it, at its next wait.
  Task<bool> try_once() {
    if (handed_over_) co_return co_await learn_handed_over();
    Result<OwnConnection> opened = co_await open_own(background_, url_, kRequestLimit);
    if (!opened) co_return false;
    own_.emplace(std::move(*opened));
    redis::SingleConnection& connection = own_->connection;
    ClientOnServer client = co_await client_on_server(connection);
    if (!connection.usable()) co_return drop_own(false);
    if (unanswered_) {
      Result<Look> look = co_await fenced_look(connection, client.server_run);
      if (!look) co_return drop_own(false);
      if (*look == Look::Listed) co_return drop_own(true);
    }
    warn_of_a_second_delivery();
    entries_.outcome_in_doubt(true);
    Clock::time_point deadline = Clock::now() + next_wait();
    Result<redis::Reply> reply = co_await connection.execute_or_owe(entries_.push());
    bool landed = co_await learn_outcome(connection, std::move(reply), deadline, std::move(client));
    co_return drop_own(landed);
  }

 private:
  enum class Look { Listed, Absent, CannotTell };

  // The handed-over push's outcome, from its connection, closed after.
  Task<bool> learn_handed_over() {
    EndpointConnection::Owing pushed = std::move(*handed_over_);
    handed_over_.reset();
    ClientOnServer client{std::move(pushed.client_id), std::move(pushed.server_run)};
    co_return co_await learn_outcome(pushed.connection, Error::redis("no reply yet"), Clock::now() + next_wait(),
                                     std::move(client));
  }

  // Waits for the reply of the push just sent on `connection`, whose id and run are `client`,
  // until `deadline`; `reply` is what the push got so far. An error reply leaves the connection
  // in step (a refusal); a connection closed before the reply, or still owing it then (the
  // caller closes it), took the outcome with it.
  Task<bool> learn_outcome(redis::SingleConnection& connection, Result<redis::Reply> reply, Clock::time_point deadline,
                           ClientOnServer client) {
    if (!reply && connection.owes_reply()) reply = co_await connection.read_owed_reply(left_until(deadline));
    Pushed outcome = reply                     ? Pushed::Landed
                     : connection.owes_reply() ? Pushed::Unknown
                     : connection.usable()     ? Pushed::Refused
                                               : Pushed::Unknown;
    unanswered_.reset();
    if (outcome == Pushed::Unknown) unanswered_ = std::move(client);
    if (outcome == Pushed::Refused) {
      entries_.outcome_in_doubt(not_ruled_out_);
      if (!std::exchange(refusal_reported_, true)) {
        log(LogLevel::Warn, "Putting message " + entries_.ids() + " back in " + entries_.key() +
                                " was refused, and is tried again until the server takes it: " + reply.error().text());
      }
    }
    co_return outcome == Pushed::Landed;
  }

  // Each try's wait for its reply is longer than the one before.
  redis::Millis next_wait() {
    redis::Millis this_try = wait_;
    wait_ = std::min(wait_ * 2, kLongestPushWait);
    return this_try;
  }

  // Whether the unanswered push landed, asked once its connection is ended on the server
  // where that can be done; a failure when `connection` failed first. Once asked, the push is
  // no longer the one unanswered, but it is never ruled out: not found in the list, it may have
  // landed and been taken by another consumer before the look, so the outcome stays in doubt
  // until a later push lands. One that may land yet is warned of as the entries are pushed again.
  Task<Result<Look>> fenced_look(redis::SingleConnection& connection, const std::string& run) {
    Result<std::optional<std::string>> unfenced = co_await fence_unanswered(connection, run);
    if (!unfenced) co_return std::move(unfenced).error();
    Result<Look> look = co_await one_is_listed(connection);
    if (!look || *look == Look::Listed) co_return look;
    unanswered_.reset();
    not_ruled_out_ = true;
    if (*look == Look::CannotTell) {
      if (!std::exchange(no_lpos_reported_, true)) {
        warning_ = "Message " + entries_.ids() + " is pushed back in " + entries_.key() +
                   " again, as the server has no LPOS to tell whether an earlier push whose reply was lost "
                   "landed: it may be delivered twice";
      }
    } else if (*unfenced) {
      if (!std::exchange(unfenced_reported_, true)) {
        warning_ = "Message " + entries_.ids() + " is pushed back in " + entries_.key() +
                   " again, though an earlier push whose reply was lost could not be ended on the server (" +
                   **unfenced + "): it may be delivered twice";
      }
    }
    entries_.outcome_in_doubt(true);
    co_return look;
  }

  // CLIENT KILL for the unanswered push's connection, on its own server run only: nothing once
  // it is ended (or was gone already), else why it cannot be. Only a failure of `connection`
  // fails.
  Task<Result<std::optional<std::string>>> fence_unanswered(redis::SingleConnection& connection,
                                                             const std::string& run) {
    const ClientOnServer& pushed = *unanswered_;
    if (pushed.client_id.empty() || pushed.server_run.empty() || run.empty()) {
      co_return std::optional<std::string>("the server does not tell the connection's id or its run");
    }
    if (run != pushed.server_run) {
      co_return std::optional<std::string>("the server reached is another run than the one it was sent to");
    }
    redis::Command kill({"CLIENT", "KILL", "ID", pushed.client_id});
    Result<redis::Reply> killed = co_await connection.execute(kill);
    if (killed) co_return std::optional<std::string>();
    if (!connection.usable()) co_return std::move(killed).error();
    co_return std::optional<std::string>("CLIENT KILL refused: " + killed.error().text());
  }

  // Whether one of the entries is in the list. The entries of one push land together, so one
  // found means the push ran.
  Task<Result<Look>> one_is_listed(redis::SingleConnection& connection) {
    for (const std::string& entry : entries_.entries()) {
      redis::Command lpos({"LPOS", entries_.key(), entry});
      Result<redis::Reply> position = co_await connection.execute(lpos);
      if (!position && no_such_command(position.error()) && connection.usable()) co_return Look::CannotTell;
      if (!position) co_return std::move(position).error();
      if (!position->is_nil()) co_return Look::Listed;
    }
    co_return Look::Absent;
  }

  // Said as the entries are pushed again, not before: as the background ends they may not be.
  void warn_of_a_second_delivery() {
    if (!warning_.empty()) log(LogLevel::Warn, std::exchange(warning_, std::string()));
  }

  // Each try ends with the connection it opened closed, its slot free while the next waits.
  bool drop_own(bool landed) {
    own_.reset();
    return landed;
  }

  redis::Background& background_;
  redis::Url url_;
  PutBack& entries_;
  std::optional<EndpointConnection::Owing> handed_over_;  // a cut nack's, until its reply is read
  std::optional<OwnConnection> own_;
  // The connection of a push that went out and whose reply did not come, as the server knows it,
  // until the push is ended on the server (where it can be) and looked for.
  std::optional<ClientOnServer> unanswered_;
  bool not_ruled_out_ = false;  // a push of the entries may have landed, or may land yet
  std::string warning_;         // of a second delivery, said with the next push
  redis::Millis wait_ = kFirstPushWait;
  bool refusal_reported_ = false;
  bool no_lpos_reported_ = false;
  bool unfenced_reported_ = false;
};

}  // namespace

PutBack::PutBack(std::string key, End end, std::vector<std::string> entries, std::function<void(bool)> settled)
    : key_(std::move(key)), entries_(std::move(entries)), push_(push_command(key_, end, entries_)),
      settled_(std::move(settled)) {}

PutBack::PutBack(PutBack&& other) noexcept
    : key_(std::move(other.key_)), entries_(std::move(other.entries_)), push_(std::move(other.push_)),
      settled_(std::move(other.settled_)), pending_(std::exchange(other.pending_, false)), in_doubt_(other.in_doubt_) {}

PutBack::~PutBack() {
  if (!pending_) return;
  if (in_doubt_) {
    log(LogLevel::Error, "Message " + ids() + " may or may not have been put back in " + key_ +
                             ": the Redis background ended before the server answered a push of it, which may have "
                             "landed or may still land");
  } else {
    log(LogLevel::Error, "Message " + ids() + " was not put back in " + key_ + " before the Redis background ended");
  }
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

CutPops::Ticket CutPops::begin(const std::shared_ptr<CutPops>& pops) {
  std::lock_guard lock(pops->mu_);
  pops->unfinished_.insert(pops->next_);
  return Ticket(pops, pops->next_++);
}

uint64_t CutPops::begun() const {
  std::lock_guard lock(mu_);
  return next_;
}

void CutPops::end(uint64_t number) {
  std::lock_guard lock(mu_);
  unfinished_.erase(number);
}

bool CutPops::those_before_ended(uint64_t count) const {
  std::lock_guard lock(mu_);
  return unfinished_.empty() || *unfinished_.begin() >= count;
}

// A poll: give-backs behind a cut pop are rare, and the pop ends within its limit.
Task<void> CutPops::wait_for_those_before(uint64_t count, redis::Millis limit) const {
  for (Clock::time_point end = Clock::now() + limit; !those_before_ended(count) && Clock::now() < end;) {
    if (!co_await platform::runtime::sleep_for(kPopsPoll)) co_return;
  }
}

CutPop::~CutPop() {
  if (!unknown_) return;
  lost("the Redis background ended before its reply came");
}

void CutPop::lost(const std::string& why) {
  unknown_ = false;
  { redis::SingleConnection closed = std::move(pop_.connection); }
  log(LogLevel::Error, "The pop of a receive cut short on " + key_ + " went unanswered (" + why +
                           "): a message it took, if any, is lost with its connection");
}

namespace {

// CLIENT UNBLOCK ends the pop's wait as if its time had run out. It can reach the server
// before the pop does (it then finds nothing blocked, and the pop blocks after it), so while
// no reply comes it is sent again, less often each time; without the id, the pop ends by its
// own wait. The pop's reply, or nothing when its outcome is settled here: an unblock that
// ended the pop says it took nothing, and a connection that breaks first, or a reply that does
// not come within the limit, takes the outcome with it (an entry the pop took then is gone,
// as for any client of BLPOP, and is reported). The unblocker's connection, and its slot, go
// as this returns, before anything the pop took is put back with a slot of its own.
Task<std::optional<Result<redis::Reply>>> pop_reply(redis::Background& background, const redis::Url& url, CutPop& pop) {
  redis::SingleConnection& connection = pop.pop().connection;
  Clock::time_point deadline = Clock::now() + kCutPopLimit;
  Unblocker unblocker(background, url, pop.pop());
  Result<redis::Reply> reply = Error::redis("no reply yet");
  for (redis::Millis wait = kFirstReplyWait;; wait = std::min(wait * 2, kLongestReplyWait)) {
    reply = co_await connection.read_owed_reply(std::min(wait, left_until(deadline)));
    if (!connection.owes_reply()) break;
    if (Clock::now() >= deadline) {
      pop.lost("no reply within " + std::to_string(kCutPopLimit.count()) + " ms");
      co_return std::nullopt;
    }
    // An unblock may go unanswered too: it waits only for what is left of the limit (#54).
    std::optional<bool> ended =
        co_await platform::runtime::with_timeout(unblocker.ended_the_pop(deadline), left_until(deadline));
    if (ended && *ended) {
      pop.known();
      co_return std::nullopt;
    }
  }
  if (!reply && !connection.usable()) {
    pop.lost(reply.error().text());
    co_return std::nullopt;
  }
  pop.known();
  co_return std::move(reply);
}

}  // namespace

Task<void> finish_cut_pop(redis::Background& background, redis::Url url, CutPop pop) {
  std::optional<Result<redis::Reply>> reply = co_await pop_reply(background, url, pop);
  if (!reply) co_return;
  Result<std::optional<std::string>> taken = taken_entry(std::move(*reply));
  if (!taken) {
    log(LogLevel::Warn, "The pop of a receive cut short on " + pop.key() + " failed: " + taken.error().text());
    co_return;
  }
  if (!*taken) co_return;
  std::vector<std::string> entries(1, std::move(**taken));  // no braced list in a co_await: g++ 12
  co_await put_back(background, std::move(url), PutBack(pop.key(), PutBack::End::Head, std::move(entries)));
}

Task<void> put_back(redis::Background& background, redis::Url url, PutBack entries,
                    std::optional<EndpointConnection::Owing> pushed) {
  Pusher pusher(background, std::move(url), entries, std::move(pushed));
  RetryDelay delay;
  for (;;) {
    const bool within_fence = background.drain_leaves_at_most(kExitFenceTime);
    bool landed = co_await pusher.try_once();  // not in a condition: g++ 12
    if (landed) co_return entries.landed();
    bool waited = co_await pause_after_try(background, delay, within_fence);  // not in a condition: g++ 12
    if (!waited) co_return;  // the background ends: `entries` reports itself
  }
}

Task<void> put_back_taken(redis::Background& background, redis::Url url, PutBack entry, CutPops::Ticket) {
  co_await put_back(background, std::move(url), std::move(entry));
}

Task<void> put_back_after_pops(redis::Background& background, redis::Url url, PutBack entries,
                               std::shared_ptr<CutPops> pops, uint64_t pops_before) {
  co_await pops->wait_for_those_before(pops_before, kCutPopLimit);
  co_await put_back(background, std::move(url), std::move(entries));
}

}  // namespace zolk::queue::backends

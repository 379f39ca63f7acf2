// What a Redis queue consumer's call cut short leaves to the background loop, for
// redis_endpoints.cpp only: ending a BLPOP still blocked on the server and reading its reply,
// and putting entries in the list until the server has taken them. Every wait has a limit: a
// connection that does not answer within it is closed and the work tried again on a fresh one.
// Covered by tests/native/queue/redis_outage_test.cpp, redis_queue_test.cpp, queue_contract_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/task.h"
#include "platform/redis/background.h"
#include "platform/redis/protocol.h"
#include "platform/redis/single_connection.h"
#include "platform/redis/url.h"
#include "queue/backends/redis_endpoints.h"

namespace zolk::queue::backends {

// How long a cut pop's reply is waited for, from the hand-over: the pop's own limit, its wait
// on the server and a request's.
inline constexpr platform::redis::Millis kCutPopLimit = kBlockingRequestLimit;

// Entries for one push to a queue's list, so that they land together or not at all. Destroyed
// before they landed (the background ended, or never started the work), it reports each
// entry's message id as an error: nothing is dropped in silence. The report says they were not
// put back only when no push of them can have landed or land later; otherwise, that the
// outcome is unknown.
class PutBack {
 public:
  enum class End { Head, Tail };  // LPUSH, ahead of every waiting entry; RPUSH, behind them

  // `entries` in list order. `settled`, when given, is told once whether they landed, on the
  // thread that learnt it.
  PutBack(std::string key, End end, std::vector<std::string> entries, std::function<void(bool landed)> settled = {});
  PutBack(PutBack&& other) noexcept;
  PutBack& operator=(PutBack&&) = delete;
  ~PutBack();

  const std::string& key() const { return key_; }
  const std::vector<std::string>& entries() const { return entries_; }
  const platform::redis::Command& push() const { return push_; }
  // The message ids of the entries, for a report.
  std::string ids() const;
  void landed();
  // Whether a push of them went out whose outcome is not known: unanswered, and not both ended
  // on the server and looked for in the list since. Not, until said.
  void outcome_in_doubt(bool in_doubt) { in_doubt_ = in_doubt; }

 private:
  std::string key_;
  std::vector<std::string> entries_;
  platform::redis::Command push_;
  std::function<void(bool)> settled_;
  bool pending_ = true;
  bool in_doubt_ = false;
};

// What one consumer's cut receives left to the background (a pop to finish, an entry taken to
// put back), numbered as handed over, so that entries the consumer gives back afterwards land
// ahead of what those receives took, as they were ahead of it in the list. Only that waits:
// pops and other pushes run side by side. Any thread.
class CutPops {
 public:
  // Held by a pop's work until what it took is back (or known to be nothing, or lost).
  class Ticket {
   public:
    Ticket(std::shared_ptr<CutPops> pops, uint64_t number) : pops_(std::move(pops)), number_(number) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (pops_) pops_->end(number_);
    }

   private:
    std::shared_ptr<CutPops> pops_;
    uint64_t number_;
  };

  static Ticket begin(const std::shared_ptr<CutPops>& pops);
  // How many pops were handed over so far: a give-back waits for those.
  uint64_t begun() const;
  // Until every pop numbered below `count` has ended, or `limit` has passed; on the
  // background thread.
  Task<void> wait_for_those_before(uint64_t count, platform::redis::Millis limit) const;

 private:
  void end(uint64_t number);
  bool those_before_ended(uint64_t count) const;

  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::set<uint64_t> unfinished_;
};

// A cut receive's BLPOP, its reply owed on its connection. Destroyed before the pop's outcome
// was learnt (its work cut short at the background's end, dropped unstarted, or the reply
// lost with its connection), it reports, as an error naming the queue, that an entry the pop
// took, if any, is lost: never in silence.
class CutPop {
 public:
  CutPop(std::string key, EndpointConnection::Owing pop, CutPops::Ticket ticket)
      : key_(std::move(key)), pop_(std::move(pop)), ticket_(std::move(ticket)) {}
  CutPop(CutPop&& other) noexcept
      : key_(std::move(other.key_)), pop_(std::move(other.pop_)), ticket_(std::move(other.ticket_)),
        unknown_(std::exchange(other.unknown_, false)) {}
  CutPop& operator=(CutPop&&) = delete;
  ~CutPop();

  const std::string& key() const { return key_; }
  EndpointConnection::Owing& pop() { return pop_; }
  // The outcome is known: nothing taken, or what was taken is in hand.
  void known() { unknown_ = false; }
  // The outcome is lost with the connection, closed here: reported with `why`.
  void lost(const std::string& why);

 private:
  std::string key_;
  EndpointConnection::Owing pop_;
  CutPops::Ticket ticket_;
  bool unknown_ = true;
};

// Ends the BLPOP a receive left blocked on the server and reads its reply, within
// kCutPopLimit of the hand-over; an entry it took goes back to the head of the list
// (put_back). A reply that does not come within the limit is an unknown outcome: the
// connection is closed and the loss reported (CutPop).
Task<void> finish_cut_pop(platform::redis::Background& background, platform::redis::Url url, CutPop pop);

// How long each try of a push waits for its reply, from the push (for a push handed over, from
// the hand-over): the first wait, then longer each try up to the longest, so that a link that
// holds every push past one wait still lets a later try land.
inline constexpr platform::redis::Millis kFirstPushWait{10000};
inline constexpr platform::redis::Millis kLongestPushWait{30000};
// The last part of the background's drain (Background::until_drain_leaves), in which a try that
// did not land is made again after the first retry delay, not after a growing one, so that
// what is pending is still tried before the drain ends.
inline constexpr platform::redis::Millis kExitFenceTime{1000};

// Pushes the entries until the server has taken them: a refusal (an error reply: out of
// memory, say), a connection that fails or a reply that does not come within the try's wait
// is tried again, on a fresh connection, after a growing delay. `pushed`, when given, is a
// connection on which the push already went out and whose reply is still owed, or that broke
// before the reply came, with the server's id for it and its run: the push's outcome is learnt
// from it, or from the list, before pushing again. A push whose reply did not come has its
// connection ended on the server (CLIENT KILL, on the run it was made on) before the list is
// looked at, so that it cannot land after the look; where that cannot be done (the id or the
// run unknown, another run, CLIENT KILL refused) the entry is looked for and pushed again all
// the same, logged as a possible second delivery. As the background ends, its drain tries the
// entries as before, pausing less within kExitFenceTime of its end; what the drain's end cuts
// short `entries` reports, as in doubt once a push of them went out unanswered.
Task<void> put_back(platform::redis::Background& background, platform::redis::Url url, PutBack entries,
                    std::optional<EndpointConnection::Owing> pushed = std::nullopt);

// put_back of the entry a receive took before it was cut short, holding its place among the
// cut receives until the entry has landed.
Task<void> put_back_taken(platform::redis::Background& background, platform::redis::Url url, PutBack entry,
                          CutPops::Ticket ticket);

// put_back once what cut receives handed over before it (numbered below `pops_before`) has
// ended, or kCutPopLimit has passed: a give-back's entries then land ahead of what those
// receives took.
Task<void> put_back_after_pops(platform::redis::Background& background, platform::redis::Url url, PutBack entries,
                               std::shared_ptr<CutPops> pops, uint64_t pops_before);

}  // namespace zolk::queue::backends

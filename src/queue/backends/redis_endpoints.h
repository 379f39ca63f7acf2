// The Redis queue's producer and consumer and the connection each owns, for redis.cpp and
// redis_endpoints.cpp only; callers reach them through the contracts.
//
// Locking: a producer's permit keeps a batch contiguous in the list; a consumer's permit
// serialises its BLPOPs (a second receive waits while the first blocks, or while a cancelled
// one gives back what it took). The pause flag and the messages held for settling are apart
// from it, so pause, resume, ack and nack never wait for a blocked receive.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/single_connection.h"
#include "platform/redis/url.h"
#include "platform/runtime/semaphore.h"
#include "platform/string_hash.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

// BLPOP's wait, as the server reads it, and how long a request may take in all: the usual
// limit, and for a consumer's the wait on top.
inline constexpr std::string_view kBlockSeconds = "5.0";
inline constexpr platform::redis::Millis kRequestLimit{5000};
inline constexpr platform::redis::Millis kBlockingRequestLimit = platform::redis::Millis{5000} + kRequestLimit;

// How long a receive that gave up may spend ending the pop it left on the server and reading
// that pop's reply: once unblocked it answers at once, so this bounds only a server that does not.
inline constexpr platform::redis::Millis kEndBlockedPopLimit{500};

// One command on a connection opened for it, connecting and answering within `limit` each.
Task<Result<platform::redis::Reply>> one_call(const platform::redis::Url& url, const platform::redis::Command& command,
                                              platform::redis::Millis limit = kRequestLimit);

// An endpoint's own connection, used under the endpoint's permit only. One the server has
// dropped, or that a failed request closed, is replaced before the next request.
class EndpointConnection {
 public:
  // A producer's requests are answered at once; a consumer's may block on the server (BLPOP),
  // which takes the longer request limit and the server's id for the connection (CLIENT ID),
  // by which a blocked request whose caller gave up is ended.
  enum class Requests { Prompt, Blocking };

  // Connects; RedisError when it cannot. A server that will not tell the id leaves it unknown.
  static Task<Result<EndpointConnection>> open(const platform::redis::Url& url, Requests requests);

  // A blocking connection's request cancelled once its command is out leaves the reply owed
  // (SingleConnection::execute_or_owe), for end_blocked_request.
  Task<Result<platform::redis::Reply>> execute(const platform::redis::Command& command);
  bool owes_reply() const { return connection_ && connection_->owes_reply(); }
  // The owed reply, after ending the command's wait on the server: what the command did before
  // it was ended (for BLPOP, nil or the entry it took). Within kEndBlockedPopLimit; failing
  // that, the connection is closed and the failure returned. To be run to its end, whatever
  // cancels the request's caller.
  Task<Result<platform::redis::Reply>> end_blocked_request();

 private:
  EndpointConnection(platform::redis::Url url, Requests requests) : url_(std::move(url)), requests_(requests) {}

  Task<Status> connect();
  bool usable() const;

  platform::redis::Url url_;
  Requests requests_;
  std::optional<platform::redis::SingleConnection> connection_;
  std::string client_id_;  // a blocking connection's, when the server told it
};

class RedisQueueProducer final : public QueueProducer {
 public:
  RedisQueueProducer(std::string name, EndpointConnection connection)
      : name_(std::move(name)), connection_(std::move(connection)) {}

  Task<Status> send(QueueMessage message) const override;
  // One RPUSH per message, in order; the first failure ends the batch, the messages before
  // it staying in the list.
  Task<Status> send_batch(std::vector<QueueMessage> messages) const override;

 private:
  Task<Status> push(const QueueMessage& message) const;

  std::string name_;
  mutable EndpointConnection connection_;
  mutable platform::runtime::AsyncSemaphore one_at_a_time_{1};
};

class RedisQueueConsumer final : public FlagPausedConsumer {
 public:
  RedisQueueConsumer(std::string name, platform::redis::Url url, EndpointConnection connection)
      : name_(std::move(name)), url_(std::move(url)), connection_(std::move(connection)),
        blpop_({"BLPOP", name_, kBlockSeconds}) {}

  // An entry that does not read as a message is a failure, and is gone from the list. A
  // receive cancelled (its blocking call interrupted, a time limit around it) returns no entry
  // it took: see give_back.
  Task<Result<std::optional<QueueMessage>>> receive() const override;
  // Ack and nack each settle one entry handed out under the id, the oldest that no nack in
  // progress has claimed: ids may repeat (a producer's retried send, two producers' ids), and
  // each entry is settled once.
  Task<Status> ack(std::string_view message_id) const override;
  // Claims its entry at once, then puts it back at the tail after the wait, with retry_count
  // one higher, over a connection of its own (the consumer's may be blocked in BLPOP); an id
  // this consumer does not hold only waits. The entry stays held, as the id's oldest, until
  // the push has succeeded: when the push fails, or the nack is cancelled during the wait, it
  // is listed unclaimed again for a later settle and the nack fails. Once the wait is over the
  // push runs to its end, so a nack cancelled then has pushed, or fails with its entry held.
  Task<Status> nack(std::string_view message_id) const override;

 private:
  class Claim;

  // One entry handed out and not yet settled: its text as it was taken (a receive then need
  // not copy the message it returns), and the nack that claimed it (0: none).
  struct HeldEntry {
    std::string text;
    uint64_t claim = 0;
  };
  // Oldest first. Ids rarely repeat, so one entry lives in place: holding it costs a receive
  // no more than a plain map of entries would.
  using HeldEntries = boost::container::small_vector<HeldEntry, 1>;

  Task<void> give_back(Result<std::optional<std::string>> taken) const;
  Task<Status> push_back(const std::string& entry) const;
  void hold(const std::string& id, std::string entry) const;
  static HeldEntries::iterator oldest_unclaimed(HeldEntries& entries);
  // The oldest entry under `id` that no nack has claimed: dropped (ack), or claimed for a
  // nack, which gets the claim's number and a copy of the entry.
  void release_oldest_unclaimed(std::string_view id) const;
  std::optional<std::pair<uint64_t, std::string>> claim_oldest_unclaimed(std::string_view id) const;
  // A claim's end: the entry dropped (pushed) or listed unclaimed again, where it was.
  void end_claim(std::string_view id, uint64_t claim, bool pushed) const;

  std::string name_;
  platform::redis::Url url_;
  mutable EndpointConnection connection_;
  const platform::redis::Command blpop_;  // the same for every receive
  mutable platform::runtime::AsyncSemaphore one_at_a_time_{1};
  // What a cancelled receive took and the server would not take back: the next receive's.
  // Under the permit.
  mutable std::optional<std::string> kept_;
  mutable std::mutex held_mu_;
  // Handed out and not yet settled, by message id; an id is listed only while it holds an
  // entry. Under held_mu_.
  mutable platform::StringMap<HeldEntries> held_;
  mutable uint64_t last_claim_ = 0;  // claims are numbered from 1; under held_mu_
};

}  // namespace zolk::queue::backends

// The Redis queue's producer and consumer and the connection each owns, for redis.cpp,
// redis_endpoints.cpp and redis_put_back.cpp only; callers reach them through the contracts.
//
// Locking: a producer's permit keeps a batch contiguous in the list; a consumer's permit
// serialises its BLPOPs (a second receive waits while the first blocks). The pause flag and
// the messages held for settling are apart from it, so pause, resume, ack and nack never wait
// for a blocked receive. What a call cut short leaves to finish (a BLPOP still blocked on the
// server, an entry to put back, a nack's push) goes to the background loop with the
// connection it concerns (redis_put_back.h); the call returns at once.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/background.h"
#include "platform/redis/client.h"
#include "platform/redis/single_connection.h"
#include "platform/redis/url.h"
#include "platform/runtime/fork_generation.h"
#include "platform/runtime/semaphore.h"
#include "platform/string_hash.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

// BLPOP's wait, as the server reads it, and how long a request may take in all: the usual
// limit, and for a consumer's the wait on top.
inline constexpr std::string_view kBlockSeconds = "5.0";
inline constexpr platform::redis::Millis kRequestLimit{5000};
inline constexpr platform::redis::Millis kBlockingRequestLimit = platform::redis::Millis{5000} + kRequestLimit;

// One command on a connection opened for it, connecting and answering within `limit` each.
Task<Result<platform::redis::Reply>> one_call(const platform::redis::Url& url, const platform::redis::Command& command,
                                              platform::redis::Millis limit = kRequestLimit);

// The server run a connection reaches (INFO server's run_id): a restarted server has a new
// one, and gives out client ids from 1 again. Empty when the server does not tell it.
Task<std::string> server_run(platform::redis::SingleConnection& connection);

// The server's id for a connection (CLIENT ID) and the run that gave it, by which a request
// left on it is ended later (CLIENT UNBLOCK, CLIENT KILL). Each empty when the server does not
// tell it; the run is not asked for without the id.
struct ClientOnServer {
  std::string client_id;
  std::string server_run;
};
Task<ClientOnServer> client_on_server(platform::redis::SingleConnection& connection);

// An endpoint's own connection, used under the endpoint's permit only. One the server has
// dropped, or that a failed request closed, is replaced before the next request.
class EndpointConnection {
 public:
  // A producer's requests are answered at once; a consumer's may block on the server (BLPOP),
  // which takes the longer request limit and the server's id for the connection (CLIENT ID)
  // with the server run that gave it, by which a blocked request whose caller gave up is ended.
  enum class Requests { Prompt, Blocking };

  // Connects within kRequestLimit, the id and run asked included; RedisError when it cannot.
  // A server that will not tell the id in time leaves it unknown.
  static Task<Result<EndpointConnection>> open(const platform::redis::Url& url, Requests requests);

  // A blocking connection's request cut short once its command is out (cancelled, or past
  // its limit) leaves the reply owed (SingleConnection::execute_or_owe), for take_owing.
  Task<Result<platform::redis::Reply>> execute(const platform::redis::Command& command);
  bool owes_reply() const { return connection_ && connection_->owes_reply(); }

  // The connection owing its reply, and the server's id for it with the run that gave it
  // (each empty when unknown), for whoever ends the request; the endpoint opens a new
  // connection for its next request.
  struct Owing {
    platform::redis::SingleConnection connection;
    std::string client_id;
    std::string server_run;
  };
  Owing take_owing();

 private:
  EndpointConnection(platform::redis::Url url, Requests requests) : url_(std::move(url)), requests_(requests) {}

  Task<Status> connect();
  bool usable() const;

  platform::redis::Url url_;
  Requests requests_;
  std::optional<platform::redis::SingleConnection> connection_;
  std::string client_id_;   // a blocking connection's, when the server told it
  std::string server_run_;  // likewise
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
  platform::runtime::ForkStamp made_;  // a forked child's calls fail before the permit
};

// The entries a consumer handed out and has not settled, by message id, oldest first, each
// with the nack that claimed it (0: none). Ids may repeat (a producer's retried send, two
// producers' ids): a settle takes the oldest entry of its id that no nack in progress has
// claimed, so each entry is settled once. Shared with the nack pushes the background
// finishes, which may outlive the consumer. Any thread.
class HeldEntries {
 public:
  void hold(const std::string& id, std::string entry);
  // The oldest unclaimed entry under `id`: dropped (ack), or claimed for a nack, which gets
  // the claim's number and a copy of the entry.
  void release_oldest_unclaimed(std::string_view id);
  std::optional<std::pair<uint64_t, std::string>> claim_oldest_unclaimed(std::string_view id);
  // A claim's end: the entry dropped (pushed) or listed unclaimed again, where it was.
  void end_claim(std::string_view id, uint64_t claim, bool pushed);
  // The newest unclaimed entry that reads as `message`, off the list: its text as taken.
  std::optional<std::string> take_back(const QueueMessage& message);

 private:
  struct Entry {
    std::string text;  // as it was taken: a receive then need not copy the message it returns
    uint64_t claim = 0;
  };
  // Ids rarely repeat, so one entry lives in place: holding it costs a receive no more than a
  // plain map of entries would.
  using Entries = boost::container::small_vector<Entry, 1>;
  static Entries::iterator oldest_unclaimed(Entries& entries);

  std::mutex mu_;
  platform::StringMap<Entries> by_id_;  // an id is listed only while it holds an entry
  uint64_t last_claim_ = 0;             // claims are numbered from 1
};

class CutPops;  // redis_put_back.h

class RedisQueueConsumer final : public FlagPausedConsumer {
 public:
  RedisQueueConsumer(std::string name, platform::redis::Url url, EndpointConnection connection,
                     platform::redis::Background& background = platform::redis::Background::shared());

  // An entry that does not read as a message is a failure, and is gone from the list. A
  // receive cut short (its blocking call interrupted, a time limit around it, its request
  // past its limit) returns at once and hands out nothing: what it took, or the BLPOP it left
  // blocked on the server, goes to the background, which puts the entry back at the head of
  // the list (finish_cut_pop).
  Task<Result<std::optional<QueueMessage>>> receive() const override;
  // Ack and nack each settle one entry handed out under the id (HeldEntries).
  Task<Status> ack(std::string_view message_id) const override;
  // Claims its entry at once, then puts it back at the tail after the wait, with retry_count
  // one higher, over a connection of its own (the consumer's may be blocked in BLPOP); an id
  // this consumer does not hold only waits. The entry stays held, as the id's oldest, until
  // the push has succeeded. A nack cut short during the wait fails and lists its entry
  // unclaimed again, as does a push that fails before anything was sent or that the server
  // refuses. A push cut short once sent (the nack interrupted, its time limit or the request
  // limit run out), or whose connection broke before the reply, has an unknown outcome: the
  // nack fails at once and the background finishes the push (put_back), the entry staying
  // claimed until it has landed.
  Task<Status> nack(std::string_view message_id) const override;
  // Entries back at the head of the list, in their order, pushed by the background. In a
  // forked child nothing: the entries are the parent's to give back.
  void give_back(std::vector<QueueMessage> taken) const override;

 private:
  class Claim;

  void hand_over_push(std::shared_ptr<Claim> claim, std::string entry, EndpointConnection::Owing pushed) const;

  std::string name_;
  platform::redis::Url url_;
  mutable EndpointConnection connection_;
  const platform::redis::Command blpop_;  // the same for every receive
  platform::redis::Background& background_;
  mutable platform::runtime::AsyncSemaphore one_at_a_time_{1};
  const std::shared_ptr<HeldEntries> held_ = std::make_shared<HeldEntries>();
  // What its cut receives left to the background, which its give-backs let go first.
  const std::shared_ptr<CutPops> cut_pops_;
  // In a forked child every call fails at once, before the permit or the held entries, whose
  // locks the fork may have copied held.
  platform::runtime::ForkStamp made_;
};

}  // namespace zolk::queue::backends

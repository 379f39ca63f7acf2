// What a Redis queue consumer's call cut short leaves to the background loop, for
// redis_endpoints.cpp only: ending a BLPOP still blocked on the server and reading its reply,
// and putting entries in the list until the server has taken them, however long it takes.
// Covered by tests/native/queue/redis_outage_test.cpp, redis_queue_test.cpp, queue_contract_test.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "platform/redis/protocol.h"
#include "platform/redis/single_connection.h"
#include "platform/redis/url.h"
#include "queue/backends/redis_endpoints.h"

namespace zolk::queue::backends {

// Entries for one push to a queue's list, so that they land together or not at all. Destroyed
// before they landed (the background ended, or never started the work), it reports each
// entry's message id as an error: nothing is dropped in silence.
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

 private:
  std::string key_;
  std::vector<std::string> entries_;
  platform::redis::Command push_;
  std::function<void(bool)> settled_;
  bool pending_ = true;
};

// Ends the BLPOP a receive left blocked on the server and reads its reply, however long the
// server takes; an entry it took goes back to the head of the list (put_back).
Task<void> finish_cut_pop(platform::redis::Url url, std::string key, EndpointConnection::Owing pop);

// Pushes the entries until the server has taken them: a refusal (an error reply: out of
// memory, say) is tried again after a growing delay. `pushed`, when given, is a connection on
// which the push already went out and whose reply is still owed, or that broke before the
// reply came: the push's outcome is learnt from it, or from the list, before pushing again.
Task<void> put_back(platform::redis::Url url, PutBack entries,
                    std::optional<platform::redis::SingleConnection> pushed = std::nullopt);

}  // namespace zolk::queue::backends

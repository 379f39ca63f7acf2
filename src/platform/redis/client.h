// A Redis client: one multiplexed connection that any number of tasks on any threads share.
// Requests are written in arrival order (pipelined, so concurrent callers share round trips)
// and replies are handed back in the same order. The connection lives on a background loop of
// its own, so it outlives the blocking call that opened it; callers wait on their own loops.
//
// Failures are RedisError values whose text names the server by host and port only, never
// by its URL (which may hold a password). Every wait is limited: each connection attempt by
// `connect_timeout`, each request by `reply_timeout` from the moment it is made.
// Covered by tests/native/platform/redis/client_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/error.h"
#include "platform/redis/protocol.h"
#include "platform/redis/url.h"

namespace zolk::platform::redis {

using Millis = std::chrono::milliseconds;

struct ClientOptions {
  Millis connect_timeout{5000};  // per attempt: TCP connect, then AUTH and SELECT
  Millis reply_timeout{5000};    // per request, including any wait for a reconnection
  // After a failed attempt, up to `retries` more, the n-th after first_delay × 2^(n-1)
  // scaled by a random factor in [0, 1).
  int retries = 6;
  Millis first_delay{200};
};

class Client {
 public:
  // Connects (TCP, then AUTH when the URL has a password, SELECT when it names a database
  // other than 0), retrying with the back-off; the last attempt's failure when all fail.
  static boost::asio::awaitable<Result<Client>> connect(Url url, ClientOptions options = {});

  // Sends one command and waits for its reply. An error reply is a failure with the
  // server's text ("ERR ..."). When the connection breaks, the requests on it fail and the
  // client reconnects by itself with the same back-off; requests made meanwhile wait for
  // the new connection. A request whose task is cancelled ends at once; its reply, when it
  // comes, is dropped. In a child forked since the connect, every request fails at once,
  // sending nothing on the parent's connection.
  boost::asio::awaitable<Result<Reply>> execute(Command command) const;

  // redis://host:port/database, without credentials.
  const std::string& address() const;

  // Closes the connection when the last copy goes; requests still waiting then fail.
  ~Client();
  Client(const Client&) = default;
  Client(Client&&) = default;
  Client& operator=(const Client&) = default;
  Client& operator=(Client&&) = default;

 private:
  class Connection;
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolk::platform::redis

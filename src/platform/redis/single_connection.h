// One plain Redis connection on the loop of the coroutine that opened it: no thread of its
// own, no reconnection, one command at a time. For work that ends with the call that opened
// it (a one-off statistics or purge request); the Client's handshake runs through it too.
// Covered by tests/native/platform/redis/single_connection_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/error.h"
#include "platform/net/tcp.h"
#include "platform/redis/protocol.h"
#include "platform/redis/url.h"

namespace zolk::platform::redis {

class SingleConnection {
 public:
  // Connects, then sends AUTH when the URL has a password and SELECT when it names a database
  // other than 0, each step within `limit`. RedisError texts name the server by host and port.
  static boost::asio::awaitable<Result<SingleConnection>> open(const Url& url, std::chrono::milliseconds limit);

  // Sends one command and reads its reply, each within the limit. An error reply is a failure
  // with the server's text. After any other failure the connection is unusable: drop it.
  boost::asio::awaitable<Result<Reply>> execute(const Command& command);

  // The socket, handshake done, for a caller that drives it from here on.
  net::Tcp::socket release() && { return std::move(socket_); }

 private:
  SingleConnection(net::Tcp::socket socket, std::string peer, std::chrono::milliseconds limit)
      : socket_(std::move(socket)), peer_(std::move(peer)), limit_(limit) {}

  // The reply as it came, error replies included.
  boost::asio::awaitable<Result<Reply>> exchange(const Command& command);
  boost::asio::awaitable<Status> handshake(const Url& url);

  net::Tcp::socket socket_;
  std::string peer_;
  std::chrono::milliseconds limit_;
  ReplyReader reader_;
};

}  // namespace zolk::platform::redis

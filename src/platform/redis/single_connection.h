// One plain Redis connection with no thread or loop of its own: each request runs on the loop
// of the coroutine that makes it, whichever that is, so the connection may outlive the call
// that opened it and serve the next call's loop. One request at a time (the owner serialises
// them); no reconnection: after a failure, or once the server has closed it, the owner opens a
// new one. The Client's handshake runs through it too. A request may leave its reply owed when
// cut short, for the owner to read later, within limits of its own (see execute_or_owe).
// Covered by tests/native/platform/redis/single_connection_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/error.h"
#include "platform/net/tcp.h"
#include "platform/redis/protocol.h"
#include "platform/redis/url.h"
#include "platform/runtime/fork_generation.h"

namespace zolk::platform::redis {

class SingleConnection {
 public:
  // Connects, then sends AUTH when the URL has a password and SELECT when it names a database
  // other than 0, all within `connect_limit`: a slow step leaves the next only what is left.
  // `request_limit` bounds each request from then on. RedisError texts name the server by host
  // and port only.
  static boost::asio::awaitable<Result<SingleConnection>> open(const Url& url, std::chrono::milliseconds connect_limit,
                                                               std::chrono::milliseconds request_limit);

  SingleConnection(SingleConnection&& other) noexcept;
  SingleConnection& operator=(SingleConnection&&) = delete;
  SingleConnection(const SingleConnection&) = delete;
  ~SingleConnection();

  // Sends one command and reads its reply, on the calling coroutine's loop, within the
  // request limit. An error reply is a failure with the server's text. Any other failure, or
  // the request being cancelled, closes the connection. In a child forked since the
  // connection was opened, every request fails at once and leaves the parent's socket alone.
  boost::asio::awaitable<Result<Reply>> execute(const Command& command);

  // As execute, for a command whose outcome must be learnt (a BLPOP that may take an entry, a
  // push that must land once): a request cut short once the command is written, by a
  // cancellation or by the request limit, leaves the connection open and owing the reply,
  // instead of closing it on what the server may yet do or have sent, and fails the request.
  // The owner reads that reply with read_owed_reply; until then no request is taken.
  boost::asio::awaitable<Result<Reply>> execute_or_owe(const Command& command);
  bool owes_reply() const { return owed_; }
  // The owed reply, read within `limit` from now, as execute gives it. When the time runs out
  // the reply stays owed; any other failure closes the connection.
  boost::asio::awaitable<Result<Reply>> read_owed_reply(std::chrono::milliseconds limit);

  // False once closed, and when the server has closed its end or sent what nobody asked for.
  bool usable() const;

  // The socket, handshake done, on `executor`, for a caller that drives it from here on.
  net::Tcp::socket release(const boost::asio::any_io_executor& executor) &&;

 private:
  class Loan;

  SingleConnection(int fd, net::Tcp protocol, std::string peer, std::chrono::milliseconds limit)
      : fd_(fd), protocol_(protocol), peer_(std::move(peer)), limit_(limit) {}

  enum class IfCancelled { Close, OweTheReply };

  // When a request's time runs out, and the limit its failure names.
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds limit;
  };

  // The reply as it came, error replies included.
  boost::asio::awaitable<Result<Reply>> exchange(const Command& command, IfCancelled if_cancelled, Deadline deadline);
  boost::asio::awaitable<Result<Reply>> read_reply(Loan& loan, Deadline deadline);
  boost::asio::awaitable<Status> wait_for(Loan& loan, net::Tcp::socket::wait_type what, Deadline deadline);
  boost::asio::awaitable<Status> handshake(const Url& url, Deadline deadline);
  void close();

  int fd_ = -1;  // held between requests, lent to an asio socket on the caller's loop during one
  net::Tcp protocol_;
  std::string peer_;
  std::chrono::milliseconds limit_;
  ReplyReader reader_;
  bool owed_ = false;  // a cancelled request's reply is still to be read
  runtime::ForkStamp opened_;
};

}  // namespace zolk::platform::redis

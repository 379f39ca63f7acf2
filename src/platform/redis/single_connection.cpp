// Opening a single connection (TCP, AUTH, SELECT) and its requests on the caller's loop.
//
// Between requests the connection is a bare descriptor, so no loop's reactor keeps it: a
// per-call loop may end between two requests. The command is written and the reply read with
// non-blocking calls. While the reply is out, the request first polls for it for about a
// loopback round trip, yielding to its loop between polls; only a slower reply lends the
// descriptor to a socket of the caller's loop to wait on, given back once the reply is complete.
// Registering it with the loop and arming a timer cost more system calls than a reply takes.
#include "platform/redis/single_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/timer.h"

namespace zolk::platform::redis {

namespace asio = boost::asio;
using net::Tcp;
using runtime::Clock;

namespace {

// About a loopback round trip: a reply later than this is waited for through the loop.
constexpr auto kPollForReply = std::chrono::microseconds(50);

// Waits until the socket is ready for `what`, at most until `deadline`.
asio::awaitable<Status> wait_ready(Tcp::socket& socket, Tcp::socket::wait_type what, Clock::time_point deadline,
                                   std::chrono::milliseconds limit) {
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return net::timed_out("waiting for the reply", limit);
  auto outcome = co_await runtime::with_timeout(socket.async_wait(what, asio::as_tuple(asio::use_awaitable)), left);
  if (!outcome) co_return net::timed_out("waiting for the reply", limit);
  auto [ec] = *outcome;
  if (ec) co_return net::io_failure(what == Tcp::socket::wait_read ? "reading" : "writing", ec);
  co_return Status{};
}

Error errno_failure(std::string_view what) {
  return {ErrorKind::Io, std::string(what) + " failed: " + std::strerror(errno)};
}

Error closed(const std::string& peer) { return Error::redis("the connection to " + peer + " is closed"); }

Error opened_by_parent(const std::string& peer) {
  return Error::redis(runtime::opened_before_fork("the Redis connection to " + peer));
}

// An error reply as a failure with the server's text.
Result<Reply> failed_on_error_reply(Result<Reply> reply) {
  if (reply && reply->is_error()) return Error::redis(reply->error_text());
  return reply;
}

// Lets the loop's other tasks run (and a blocking call's loop ask whether it is to give up).
asio::awaitable<void> yield_to_loop() {
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  co_await asio::post(loop, asio::use_awaitable);
}

}  // namespace

// One request's hold on the descriptor, lending it to a socket of the caller's loop when the
// request has to wait. While the protocol stream is in step (the request finished, or left its
// reply owed) the descriptor is given back; otherwise (a failure, or the request's coroutine
// destroyed mid-way) the connection closes.
class SingleConnection::Loan {
 public:
  explicit Loan(SingleConnection* owner) : owner_(owner) {}
  ~Loan() {
    boost::system::error_code ec;
    if (in_step && socket_) owner_->fd_ = socket_->release(ec);
    if (in_step && !ec) return;
    if (socket_) socket_->close(ec);
    else owner_->close();
    owner_->fd_ = -1;
    owner_->owed_ = false;
  }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

  // The socket on `executor`, made on the first wait.
  Result<Tcp::socket*> socket(const asio::any_io_executor& executor) {
    if (socket_) return &*socket_;
    boost::system::error_code ec;
    socket_.emplace(executor);
    socket_->assign(owner_->protocol_, owner_->fd_, ec);
    if (ec) {
      socket_.reset();
      return net::io_failure("waiting", ec);
    }
    return &*socket_;
  }

  bool in_step = false;

 private:
  SingleConnection* owner_;
  std::optional<Tcp::socket> socket_;
};

asio::awaitable<Result<SingleConnection>> SingleConnection::open(const Url& url, std::chrono::milliseconds connect_limit,
                                                                 std::chrono::milliseconds request_limit) {
  // One limit for the attempt: a handshake step that restarted the request limit after a slow
  // connect (or after a slow AUTH) would let one attempt run to several limits.
  Deadline deadline{Clock::now() + connect_limit, connect_limit};
  Result<Tcp::socket> socket = co_await net::connect(url.host, url.port, connect_limit);
  if (!socket) co_return Error::redis(socket.error().text());
  Tcp protocol = socket->local_endpoint().protocol();
  boost::system::error_code ec;
  int fd = socket->release(ec);
  if (ec) co_return Error::redis(net::io_failure("connecting to " + net::host_port(url.host, url.port), ec).text());
  SingleConnection connection(fd, protocol, net::host_port(url.host, url.port), request_limit);
  Status ready = co_await connection.handshake(url, deadline);
  if (!ready) co_return std::move(ready).error();
  co_return std::move(connection);
}

SingleConnection::SingleConnection(SingleConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_), peer_(std::move(other.peer_)),
      limit_(other.limit_), reader_(std::move(other.reader_)), owed_(std::exchange(other.owed_, false)),
      opened_(other.opened_) {}

SingleConnection::~SingleConnection() { close(); }

void SingleConnection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  owed_ = false;
}

bool SingleConnection::usable() const {
  if (fd_ < 0) return false;
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Tcp::socket SingleConnection::release(const asio::any_io_executor& executor) && {
  Tcp::socket socket(executor);
  socket.assign(protocol_, std::exchange(fd_, -1));
  return socket;
}

asio::awaitable<Status> SingleConnection::handshake(const Url& url, Deadline deadline) {
  std::vector<std::pair<std::string, Command>> steps;
  if (!url.password.empty()) {
    if (url.username.empty()) steps.emplace_back("AUTH", Command({"AUTH", url.password}));
    else steps.emplace_back("AUTH", Command({"AUTH", url.username, url.password}));
  }
  if (url.database != 0) {
    std::string db = std::to_string(url.database);
    steps.emplace_back("SELECT " + db, Command({"SELECT", db}));
  }
  for (auto& [name, command] : steps) {
    Result<Reply> reply = co_await exchange(command, IfCancelled::Close, deadline);
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return Error::redis(name + " refused by " + peer_ + ": " + reply->error_text());
  }
  co_return Status{};
}

asio::awaitable<Result<Reply>> SingleConnection::execute(const Command& command) {
  co_return failed_on_error_reply(co_await exchange(command, IfCancelled::Close, Deadline{Clock::now() + limit_, limit_}));
}

asio::awaitable<Result<Reply>> SingleConnection::execute_or_owe(const Command& command) {
  co_return failed_on_error_reply(
      co_await exchange(command, IfCancelled::OweTheReply, Deadline{Clock::now() + limit_, limit_}));
}

asio::awaitable<Result<Reply>> SingleConnection::read_owed_reply(std::chrono::milliseconds limit) {
  if (opened_.forked_since()) co_return opened_by_parent(peer_);
  if (fd_ < 0) co_return closed(peer_);
  Loan loan(this);
  Deadline deadline{Clock::now() + limit, limit};
  Result<Reply> reply = co_await read_reply(loan, deadline);
  loan.in_step = reply.ok() || Clock::now() >= deadline.at;
  if (reply) owed_ = false;
  co_return failed_on_error_reply(std::move(reply));
}

asio::awaitable<Result<Reply>> SingleConnection::exchange(const Command& command, IfCancelled if_cancelled,
                                                          Deadline deadline) {
  if (opened_.forked_since()) co_return opened_by_parent(peer_);
  if (fd_ < 0) co_return closed(peer_);
  if (owed_) co_return Error::redis("the connection to " + peer_ + " still owes a reply");
  Loan loan(this);
  for (std::string_view wire = command.wire(); !wire.empty();) {
    ssize_t n = ::send(fd_, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      wire.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Status ready = co_await wait_for(loan, Tcp::socket::wait_write, deadline);
      if (!ready) co_return Error::redis(peer_ + ": " + ready.error().text());
    } else if (errno != EINTR) {
      co_return Error::redis(peer_ + ": " + errno_failure("writing").text());
    }
  }
  if (if_cancelled == IfCancelled::Close) {
    Result<Reply> reply = co_await read_reply(loan, deadline);
    loan.in_step = reply.ok();
    co_return reply;
  }
  // The command is out: whatever it did on the server, its reply tells, so a wait cut short
  // (cancelled, or past the limit) leaves it to be read. A cancelled coroutine's next await
  // throws; a wait cut short by the cancellation fails instead. A real failure that coincides
  // with either is met again by read_owed_reply.
  std::optional<Result<Reply>> reply;
  try {
    reply.emplace(co_await read_reply(loan, deadline));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  bool cut_short = cancelled || Clock::now() >= deadline.at;
  if (reply && (reply->ok() || !cut_short)) {
    loan.in_step = reply->ok();
    co_return std::move(*reply);
  }
  loan.in_step = true;
  owed_ = true;
  if (reply && !cancelled) co_return std::move(*reply);  // the limit's own failure
  co_return Error::redis(peer_ + ": the request was cancelled before its reply came");
}

asio::awaitable<Status> SingleConnection::wait_for(Loan& loan, Tcp::socket::wait_type what, Deadline deadline) {
  Result<Tcp::socket*> socket = loan.socket(co_await asio::this_coro::executor);
  if (!socket) co_return std::move(socket).error();
  co_return co_await wait_ready(**socket, what, deadline.at, deadline.limit);
}

asio::awaitable<Result<Reply>> SingleConnection::read_reply(Loan& loan, Deadline deadline) {
  char buffer[16384];
  Clock::time_point stop_polling = Clock::now() + kPollForReply;
  bool fed = false;  // bytes went to the reader since the loop last had a turn
  for (;;) {
    Result<std::optional<Reply>> reply = reader_.next();
    if (!reply) co_return Error::redis(peer_ + ": " + reply.error().text());
    if (*reply) co_return std::move(**reply);
    // A reply that keeps coming faster than it is read is held to the limit as well, and the
    // loop gets a turn after each read that left it unfinished: no read runs on without one.
    if (std::exchange(fed, false)) co_await yield_to_loop();
    if (Clock::now() >= deadline.at) {
      co_return Error::redis(peer_ + ": " + net::timed_out("waiting for the reply", deadline.limit).text());
    }
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(buffer, static_cast<size_t>(n));
      fed = true;
    } else if (n == 0) {
      co_return Error::redis(peer_ + ": reading failed: connection closed by the peer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Clock::now() < stop_polling) {
        co_await yield_to_loop();
        continue;
      }
      Status ready = co_await wait_for(loan, Tcp::socket::wait_read, deadline);
      if (!ready) co_return Error::redis(peer_ + ": " + ready.error().text());
    } else if (errno != EINTR) {
      co_return Error::redis(peer_ + ": " + errno_failure("reading").text());
    }
  }
}

}  // namespace zolk::platform::redis

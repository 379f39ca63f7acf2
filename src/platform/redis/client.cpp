// The multiplexed connection behind Client.
//
// Threads. The connection's socket, reader, reconnection and watchdog live on the client's
// own I/O thread; callers run on their own loops. A request is queued under `mu_` from the
// caller's thread and, when it goes out alone on an idle link, written there at once with a
// non-blocking send, so a lone caller pays no hand-over to the I/O thread on the way out.
// Otherwise the I/O thread writes what has gathered by the time it runs, in one write. It
// reads the replies, pairs them with the requests in order and hands each to its caller's
// loop (Handoff).
//
// State under `mu_`: the link (Down, Connecting, Up, Closed), the requests still owed a
// reply in the order they were made, the bytes not yet written, whether a write runs, and the
// reply decoder. Invariant: while the link is not Up, the outbox holds exactly the commands
// of the waiting requests, in order, and nothing has been written for them. When a link
// breaks, every request made on it fails (it may or may not have run), and requests made
// later wait for the reconnection. `generation_` tells a reader or writer of a dead link to stop.
#include "platform/redis/client.h"

#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/net/tcp.h"
#include "platform/random.h"
#include "platform/redis/single_connection.h"
#include "platform/runtime/fork_generation.h"
#include "platform/runtime/handoff.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/timer.h"

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;
using net::Tcp;
using runtime::Clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Reads of one turn of the I/O thread (16 KiB each): a server that sends without pause then
// still leaves the loop its other work (the watchdog, a closing, the writes) between turns.
constexpr int kReadsPerTurn = 64;

// Hands one value to a task waiting on another loop, keeping that loop alive until then.
template <class T>
class Handoff {
 public:
  Handoff() = default;
  template <class Handler>
  explicit Handoff(Handler&& handler)
      : home_(asio::any_io_executor(asio::get_associated_executor(handler))), handler_(std::forward<Handler>(handler)) {}

  // By swapping: Asio 1.81's move-assignment of a type-erased handler recurses forever.
  Handoff(Handoff&& other) noexcept { swap(other); }
  Handoff& operator=(Handoff&& other) noexcept {
    Handoff(std::move(other)).swap(*this);
    return *this;
  }
  void swap(Handoff& other) noexcept {
    std::swap(home_, other.home_);
    handler_.swap(other.handler_);
  }

  explicit operator bool() const { return static_cast<bool>(handler_); }

  // Resumes the task on its own loop. Call once, from any thread.
  void complete(T value) {
    std::move(home_).post([handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

 private:
  runtime::HomeLoop home_;
  asio::any_completion_handler<void(T)> handler_;
};

struct Waiter {
  Handoff<Result<Reply>> reply;  // empty once answered or cancelled
  Clock::time_point since;
  size_t bytes = 0;
};

using Ready = std::vector<std::pair<std::shared_ptr<Waiter>, Result<Reply>>>;

Result<Reply> outcome_of(Reply reply) {
  if (reply.is_error()) return Error::redis(reply.error_text());
  return reply;
}

Millis backoff_delay(const ClientOptions& options, int retry) {
  double scale = static_cast<double>(uint64_t{1} << (retry - 1)) * random_unit();
  return Millis(static_cast<Millis::rep>(static_cast<double>(options.first_delay.count()) * scale));
}

}  // namespace

class Client::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor io, Url url, ClientOptions options)
      : io_(io), url_(std::move(url)), options_(options), peer_(net::host_port(url_.host, url_.port)), socket_(io) {}

  // I/O thread: starts the watchdog and the first link; `linked` learns how it went.
  void begin(Handoff<Status> linked);
  // I/O thread: fails what waits and stops everything, for the client's last copy.
  void close();

  // Any thread.
  void request(std::shared_ptr<Waiter> waiter, const Command& command);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  const Url& url() const { return url_; }
  const asio::any_io_executor& executor() const { return io_; }
  Error opened_by_parent() const { return Error::redis(runtime::opened_before_fork("the Redis client for " + peer_)); }

 private:
  enum class Link { Down, Connecting, Up, Closed };

  // Under mu_.
  size_t send_now(std::string_view bytes);
  std::deque<std::shared_ptr<Waiter>> take_waiters();

  // I/O thread. The coroutines take `self` to keep the connection alive while they run.
  void start_linking();
  asio::awaitable<void> link(std::shared_ptr<Connection> self);
  asio::awaitable<Result<Tcp::socket>> open_link();
  void link_up(Tcp::socket socket);
  void link_down(const Error& why);
  void break_link(const Error& why);
  asio::awaitable<void> read_replies(std::shared_ptr<Connection> self, uint64_t generation);
  std::optional<Error> read_replies_locked(Ready& ready, bool& more);
  asio::awaitable<void> write_outbox(std::shared_ptr<Connection> self, uint64_t generation);
  asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> self);
  void expire_overdue();
  void deliver(const std::shared_ptr<Waiter>& waiter, Result<Reply> outcome);
  void fail_all(std::deque<std::shared_ptr<Waiter>> waiters, const Error& why);
  void settle_link_waiters(const Status& outcome);

  Error lost(std::string_view cause) const { return Error::redis("connection to " + peer_ + " lost: " + std::string(cause)); }
  Error no_reply() const {
    return Error::redis("no reply from " + peer_ + " within " + std::to_string(options_.reply_timeout.count()) + " ms");
  }
  Error closed() const { return Error::redis("the client for " + peer_ + " is closed"); }

  const asio::any_io_executor io_;
  const Url url_;
  const ClientOptions options_;
  const std::string peer_;

  std::mutex mu_;
  Link link_ = Link::Connecting;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::string outbox_;
  bool writing_ = false;
  int fd_ = -1;  // the Up link's descriptor, for sends from callers' threads
  ReplyReader replies_;
  char inbox_[16384];
  // Changed under mu_, only on the I/O thread, which may therefore read it without the lock.
  uint64_t generation_ = 0;

  // I/O thread only.
  Tcp::socket socket_;
  bool closed_ = false;
  std::vector<Handoff<Status>> link_waiters_;
  asio::cancellation_signal link_stop_, watchdog_stop_;
};

struct Client::Shared {
  Shared(Url url, ClientOptions options)
      : connection(std::make_shared<Connection>(thread.executor(), std::move(url), options)) {}
  ~Shared() {
    // A forked child's copy: no thread runs the loop, and its socket is the parent's too
    // (destroying it would unregister the parent's from their shared epoll set).
    if (made.forked_since()) {
      (void)new std::shared_ptr<Connection>(std::move(connection));  // leaked on purpose
      return;
    }
    asio::post(thread.executor(), [c = std::move(connection)] { c->close(); });
  }

  runtime::IoThread thread;  // declared first: it joins last, after the close ran on it
  std::shared_ptr<Connection> connection;
  const runtime::ForkStamp made;
};

// ---- Requests, from callers' threads ----

void Client::Connection::request(std::shared_ptr<Waiter> waiter, const Command& command) {
  std::string_view bytes = command.wire();
  std::unique_lock lock(mu_);
  if (link_ == Link::Closed) {
    lock.unlock();
    waiter->reply.complete(closed());
    return;
  }
  waiter->since = Clock::now();
  waiter->bytes = bytes.size();
  waiters_.push_back(std::move(waiter));
  // Alone on an idle link: write from this thread. Otherwise the I/O thread writes what has
  // gathered by the time it runs, so that a burst of requests goes out in one write.
  if (link_ == Link::Up && !writing_ && outbox_.empty() && waiters_.size() == 1) {
    size_t sent = send_now(bytes);
    if (sent == bytes.size()) return;
    bytes.remove_prefix(sent);
  }
  outbox_.append(bytes);
  if (link_ == Link::Down) {
    link_ = Link::Connecting;
    asio::post(io_, [self = shared_from_this()] { self->start_linking(); });
  } else if (link_ == Link::Up && !writing_) {
    writing_ = true;
    asio::post(io_, [self = shared_from_this(), generation = generation_] {
      asio::co_spawn(self->io_, self->write_outbox(self, generation), asio::detached);
    });
  }
}

// Reads up to kReadsPerTurn times; `more` tells whether the socket may hold more bytes.
std::optional<Error> Client::Connection::read_replies_locked(Ready& ready, bool& more) {
  std::optional<Error> failure;
  more = false;
  for (int reads = 0;; ++reads) {
    if (reads == kReadsPerTurn) {
      more = true;
      break;
    }
    ssize_t n = ::recv(fd_, inbox_, sizeof inbox_, MSG_DONTWAIT);
    if (n > 0) {
      if (!replies_.feed(inbox_, static_cast<size_t>(n))) break;  // a reply past its budget: the link goes
      if (static_cast<size_t>(n) < sizeof inbox_) break;
      continue;
    }
    if (n == 0) failure = lost("connection closed by the peer");
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) failure = lost(std::strerror(errno));
    break;
  }
  for (;;) {
    Result<std::optional<Reply>> reply = replies_.next();
    if (!reply) return lost(reply.error().text());
    if (!*reply) return failure;
    if (waiters_.empty()) return lost("a reply came that no request asked for");
    ready.emplace_back(std::move(waiters_.front()), outcome_of(std::move(**reply)));
    waiters_.pop_front();
  }
}

// A failed or partial send leaves the rest to the writer on the I/O thread, which meets
// the same failure and breaks the link the usual way.
size_t Client::Connection::send_now(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void Client::Connection::cancel(const std::shared_ptr<Waiter>& waiter) {
  Handoff<Result<Reply>> reply;
  {
    std::lock_guard lock(mu_);
    reply.swap(waiter->reply);
  }
  // The request stays queued, so later replies still pair up; its own is dropped.
  if (reply) reply.complete(Error::redis("the request to " + peer_ + " was cancelled"));
}

void Client::Connection::deliver(const std::shared_ptr<Waiter>& waiter, Result<Reply> outcome) {
  Handoff<Result<Reply>> reply;
  {
    std::lock_guard lock(mu_);
    reply.swap(waiter->reply);
  }
  if (reply) reply.complete(std::move(outcome));
}

std::deque<std::shared_ptr<Waiter>> Client::Connection::take_waiters() {
  outbox_.clear();
  return std::exchange(waiters_, {});
}

void Client::Connection::fail_all(std::deque<std::shared_ptr<Waiter>> waiters, const Error& why) {
  for (auto& w : waiters) deliver(w, why);
}

// ---- The link, on the I/O thread ----

void Client::Connection::begin(Handoff<Status> linked) {
  link_waiters_.push_back(std::move(linked));
  asio::co_spawn(io_, watch_deadlines(shared_from_this()), asio::bind_cancellation_slot(watchdog_stop_.slot(), asio::detached));
  start_linking();
}

void Client::Connection::start_linking() {
  asio::co_spawn(io_, link(shared_from_this()), asio::bind_cancellation_slot(link_stop_.slot(), asio::detached));
}

// One attempt, then up to `retries` more after growing, randomised delays.
asio::awaitable<void> Client::Connection::link([[maybe_unused]] std::shared_ptr<Connection> self) {
  Error failure = closed();
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    if (attempt > 0) {
      // Not inside a condition: g++ 12 miscompiles a co_await there.
      bool slept = co_await runtime::sleep_for(backoff_delay(options_, attempt));
      if (!slept) break;
    }
    Result<Tcp::socket> socket = co_await open_link();
    if (closed_) co_return;
    if (socket) {
      link_up(std::move(*socket));
      co_return;
    }
    failure = std::move(socket).error();
  }
  if (!closed_) link_down(failure);
}

// TCP, AUTH and SELECT, each step within the time limit.
asio::awaitable<Result<Tcp::socket>> Client::Connection::open_link() {
  Result<SingleConnection> opened =
      co_await SingleConnection::open(url_, options_.connect_timeout, options_.connect_timeout);
  if (!opened) co_return std::move(opened).error();
  co_return std::move(*opened).release(io_);
}

void Client::Connection::link_up(Tcp::socket socket) {
  socket_ = std::move(socket);
  bool must_write;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    replies_ = ReplyReader();
    link_ = Link::Up;
    fd_ = socket_.native_handle();
    must_write = !outbox_.empty();
    writing_ = must_write;
  }
  auto self = shared_from_this();
  asio::co_spawn(io_, read_replies(self, generation), asio::detached);
  if (must_write) asio::co_spawn(io_, write_outbox(self, generation), asio::detached);
  settle_link_waiters(Status{});
}

void Client::Connection::link_down(const Error& why) {
  std::deque<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    link_ = Link::Down;
    waiting = take_waiters();
  }
  fail_all(std::move(waiting), why);
  settle_link_waiters(why);
}

void Client::Connection::settle_link_waiters(const Status& outcome) {
  for (auto& w : std::exchange(link_waiters_, {})) w.complete(outcome);
}

void Client::Connection::break_link(const Error& why) {
  std::deque<std::shared_ptr<Waiter>> lost_requests;
  {
    std::lock_guard lock(mu_);
    if (link_ != Link::Up) return;
    link_ = Link::Connecting;
    ++generation_;
    boost::system::error_code ignored;
    socket_.close(ignored);  // under mu_: no caller may send on the descriptor meanwhile
    fd_ = -1;
    writing_ = false;
    lost_requests = take_waiters();
  }
  fail_all(std::move(lost_requests), why);
  start_linking();
}

void Client::Connection::close() {
  closed_ = true;
  std::deque<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    link_ = Link::Closed;
    ++generation_;
    boost::system::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
    waiting = take_waiters();
  }
  fail_all(std::move(waiting), closed());
  link_stop_.emit(asio::cancellation_type::terminal);
  watchdog_stop_.emit(asio::cancellation_type::terminal);
  settle_link_waiters(closed());
}

// Waits for the socket to become readable, then reads and decodes what it holds and pairs the
// replies with the oldest requests, under the lock that orders requests. A socket that still
// holds bytes after a turn's reads is read on after a turn of the loop, not waited for (its
// readiness was already reported).
asio::awaitable<void> Client::Connection::read_replies([[maybe_unused]] std::shared_ptr<Connection> self, uint64_t generation) {
  bool more = false;
  for (;;) {
    if (more) {
      co_await asio::post(io_, asio::use_awaitable);
      if (generation != generation_) co_return;
    } else {
      auto [ec] = co_await socket_.async_wait(Tcp::socket::wait_read, kNoThrow);
      if (generation != generation_) co_return;
      if (ec) co_return break_link(lost(net::io_failure("reading", ec).text()));
    }
    Ready ready;
    std::optional<Error> failure;
    {
      std::lock_guard lock(mu_);
      failure = read_replies_locked(ready, more);
    }
    for (auto& [waiter, outcome] : ready) deliver(waiter, std::move(outcome));
    if (failure) co_return break_link(*failure);
  }
}

asio::awaitable<void> Client::Connection::write_outbox([[maybe_unused]] std::shared_ptr<Connection> self, uint64_t generation) {
  std::string chunk;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) co_return;
      if (outbox_.empty()) {
        writing_ = false;
        co_return;
      }
      chunk.swap(outbox_);
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), kNoThrow);
    if (generation != generation_) co_return;
    if (ec) co_return break_link(lost(net::io_failure("writing", ec).text()));
    chunk.clear();
  }
}

// Checks the oldest request a few times per time limit. Overdue on a live link means the
// server stopped answering: the link is broken, so that it does not stay stuck. Overdue
// while waiting for a link means the link is slow to come: that request alone fails.
asio::awaitable<void> Client::Connection::watch_deadlines([[maybe_unused]] std::shared_ptr<Connection> self) {
  Millis tick = std::clamp(options_.reply_timeout / 4, Millis(1), Millis(250));
  for (;;) {
    bool ticked = co_await runtime::sleep_for(tick);  // not in the condition: g++ 12
    if (!ticked) co_return;
    expire_overdue();
  }
}

void Client::Connection::expire_overdue() {
  Clock::time_point cutoff = Clock::now() - options_.reply_timeout;
  std::deque<std::shared_ptr<Waiter>> overdue;
  bool link_stuck = false;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty() || waiters_.front()->since > cutoff) return;
    if (link_ == Link::Up) {
      link_stuck = true;
    } else {
      while (!waiters_.empty() && waiters_.front()->since <= cutoff) {
        outbox_.erase(0, waiters_.front()->bytes);
        overdue.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
  }
  if (link_stuck) return break_link(no_reply());
  fail_all(std::move(overdue), Error::redis("no connection to " + peer_ + " within " +
                                            std::to_string(options_.reply_timeout.count()) + " ms"));
}

// ---- Client ----

asio::awaitable<Result<Client>> Client::connect(Url url, ClientOptions options) {
  auto shared = std::make_shared<Shared>(std::move(url), options);
  std::shared_ptr<Connection> connection = shared->connection;
  // A cancelled connect (the blocking call gave up) closes the connection, which ends the
  // attempt under way and settles this wait with the closed client's failure. The slot
  // keeps its handler after the wait; `waiting` makes a late cancellation do nothing.
  auto waiting = std::make_shared<bool>(true);
  Status linked = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [&connection, &waiting](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::post(connection->executor(), [connection, linked = Handoff<Status>(std::move(handler))]() mutable {
          connection->begin(std::move(linked));
        });
        // Assigned once the handler is wrapped: wrapping it takes over the slot.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Connection>(connection), waiting](asio::cancellation_type) {
            if (auto c = weak.lock(); c && *waiting) asio::post(c->executor(), [c] { c->close(); });
          });
        }
      },
      asio::use_awaitable);
  *waiting = false;
  if (!linked) co_return std::move(linked).error();
  co_return Client(std::move(shared));
}

asio::awaitable<Result<Reply>> Client::execute(Command command) const {
  // A forked child's copy: its lock may have been copied held, and its socket is the parent's.
  if (shared_->made.forked_since()) co_return shared_->connection->opened_by_parent();
  std::shared_ptr<Shared> keep = shared_;  // the caller may drop its copy while this waits
  std::shared_ptr<Connection> connection = keep->connection;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
      [&connection, &command](auto handler) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->reply = Handoff<Result<Reply>>(std::move(handler));
        // The slot keeps this handler after the reply came; a late cancellation then finds
        // nothing left to cancel.
        if (slot.is_connected()) {
          slot.assign([connection, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto waiter = weak.lock()) connection->cancel(waiter);
          });
        }
        connection->request(std::move(waiter), command);
      },
      asio::use_awaitable);
}

const std::string& Client::address() const { return shared_->connection->url().display; }

Client::~Client() = default;

}  // namespace zolk::platform::redis

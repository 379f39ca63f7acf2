// The I/O thread of a connection: work handed in, frames read, sleeping on the socket and a
// wake-up descriptor, and the close once the last handle is gone, which the thread finishes
// on its own. Covered by tests/native/queue/amqp_queue_test.cpp, amqp_interrupt_test.cpp and
// amqp_stall_test.cpp (the exit), and tests/native/platform/fork_test.cpp (a forked child).
#include "platform/amqp/connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/exit_work.h"
#include "platform/net/tcp.h"
#include "platform/runtime/at_fork.h"

namespace zolk::platform::amqp {

namespace {
// How long the thread keeps looking for work before it sleeps: a caller answering a result
// at once (the next publish or acknowledgement) then finds it awake.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kServiceInterval = std::chrono::seconds(1);
// What the exit adds to the closing connections' own time-outs, and grants them once cut.
constexpr auto kExitGrace = std::chrono::seconds(1);

// The connections whose last handle has gone and whose thread is still closing them.
//
// A process that exits waits for them, from an exit handler, so that a broker that answers
// hears a clean close after everything written before it (acknowledgements included) rather
// than a reset that may drop the last of them. Each wait of theirs is bounded by their
// connection's time-out, a write the broker takes nothing of included; but a link that
// trickles can keep a thread writing for longer. So the handler waits for all of them
// together at most twice the longest of their time-outs and a second; then it shuts the
// sockets of those still closing, so that whatever they still had to write fails at once,
// and gives them one more second. The handler is registered after OpenSSL's own, so it runs
// first, and the threads it waits for never meet a TLS library already cleaned up, nor a
// static object destroyed. A forked child has none of its parent's threads, and maybe a lock
// one of them held: it starts with a list of its own, empty, and waits only for the
// connections it closes itself.
class ClosingConnections {
 public:
  static ClosingConnections& instance();

  // A connection starts closing. `socket` is where its thread publishes its socket's
  // descriptor (-1 before it has one); it stays readable until forget().
  void add(const std::atomic<int>* socket, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    listed_.emplace(socket, timeout);
    ++closing_;
  }
  // The thread is about to destroy the connection, its socket with it: no longer shut from here.
  void forget(const std::atomic<int>* socket) {
    std::lock_guard lock(mu_);
    listed_.erase(socket);
  }
  // The connection's state is destroyed, TLS included. Notifies under the lock: the exit
  // handler goes on only once the lock is free again.
  void ended() {
    std::lock_guard lock(mu_);
    --closing_;
    ended_.notify_all();
  }

 private:
  void wait_for_all();

  std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_map<const std::atomic<int>*, std::chrono::milliseconds> listed_;
  size_t closing_ = 0;  // listed, or forgotten and not yet ended
};

// Never destroyed: a closing thread uses it until its very end, exit included.
std::atomic<ClosingConnections*> g_closing{nullptr};

ClosingConnections& ClosingConnections::instance() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    g_closing.store(new ClosingConnections, std::memory_order_release);
    // A forked child's copy lists its parent's threads, and its lock may be held by one.
    runtime::at_fork(nullptr, nullptr, [] { g_closing.store(new ClosingConnections, std::memory_order_release); });
    exit_work::set(exit_work::Part::Connections, [] { instance().wait_for_all(); });
  });
  return *g_closing.load(std::memory_order_acquire);
}

void ClosingConnections::wait_for_all() {
  std::unique_lock lock(mu_);
  auto none_left = [this] { return closing_ == 0; };
  std::chrono::milliseconds longest{0};
  for (const auto& [socket, timeout] : listed_) longest = std::max(longest, timeout);
  if (ended_.wait_for(lock, 2 * longest + kExitGrace, none_left)) return;
  for (const auto& [socket, timeout] : listed_)
    if (int fd = socket->load(std::memory_order_relaxed); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ended_.wait_for(lock, kExitGrace, none_left);
}

}  // namespace

// The thread and what it shares with the handle. The thread holds it too, so that it lives
// on once the handle is gone, until the thread has closed the connection and ended; nothing
// joins the thread, and nobody waits for it but the exit handler above.
class Connection::IoThread : public std::enable_shared_from_this<IoThread> {
 public:
  // The exit handler is in place before anything can close.
  explicit IoThread(std::chrono::milliseconds timeout)
      : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), timeout_(timeout) {
    ClosingConnections::instance();
  }
  ~IoThread() { ::close(wake_fd_); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The thread counts as closing until its connection's state is destroyed too, TLS included.
  void start() {
    std::thread([self = shared_from_this()]() mutable {
      self->run();
      ClosingConnections& closing = ClosingConnections::instance();
      closing.forget(&self->socket_);
      self.reset();
      closing.ended();
    }).detach();
  }
  void post(std::function<void(Session&)> work);
  // The last handle is gone: the thread finishes what it was handed, closes and ends.
  void stop();

 private:
  void run();
  bool run_pending_work();
  void sleep_until_needed();
  void wake();

  Session session_;  // the I/O thread's alone
  std::mutex mu_;
  std::vector<std::function<void(Session&)>> pending_;
  bool stopping_ = false;
  std::atomic<bool> has_pending_{false};  // pending_ is not empty, readable without the lock
  std::atomic<bool> sleeping_{false};
  int wake_fd_;
  const std::chrono::milliseconds timeout_;
  // The session's descriptor once it has one, for the exit handler to shut; it stays open
  // until the session is destroyed.
  std::atomic<int> socket_{-1};
};

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(std::string uri) {
  Result<ConnectionSettings> settings = parse_uri(uri);
  if (!settings.ok()) co_return std::move(settings).error();
  std::shared_ptr<Connection> connection(new Connection(std::move(settings).value()));
  // Named before it is awaited: see channel.cpp.
  std::function<Status(Session&)> connect = [settings = connection->settings_](Session& session) {
    return session.connect(settings);
  };
  // Given up, the connection goes with this frame: its thread finishes the login and closes.
  Status connected = co_await connection->call<void>(std::move(connect));
  if (!connected.ok()) co_return std::move(connected).error();
  co_return connection;
}

Connection::Connection(ConnectionSettings settings)
    : settings_(std::move(settings)), io_(std::make_shared<IoThread>(settings_.timeout)) {
  io_->start();
}

// A forked child's copy of a parent's connection: the thread is the parent's, and holds the
// IoThread there (so it is never destroyed here); stopping it would wake the parent's.
Connection::~Connection() {
  if (!made_.forked_since()) io_->stop();
}

Status Connection::opened_in_this_process() const {
  if (!made_.forked_since()) return Status{};
  return Error::other(runtime::opened_before_fork("the AMQP connection to " +
                                                  net::host_port(settings_.host, static_cast<uint16_t>(settings_.port))));
}

void Connection::post_to(IoThread& io, std::function<void(Session&)> work) { io.post(std::move(work)); }

void Connection::IoThread::post(std::function<void(Session&)> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
    has_pending_.store(true);
  }
  if (sleeping_.load()) wake();
}

void Connection::IoThread::stop() {
  ClosingConnections::instance().add(&socket_, timeout_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
}

void Connection::IoThread::wake() {
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

void Connection::IoThread::run() {
  auto next_service = std::chrono::steady_clock::now();
  for (;;) {
    bool stop = run_pending_work();
    // Once the login has given the session its socket, the exit handler may shut it.
    if (socket_.load(std::memory_order_relaxed) < 0) socket_.store(session_.socket_fd(), std::memory_order_relaxed);
    // Reading costs two system calls even when nothing came, so it waits for input, except
    // once a second: reading is also where heartbeats go out.
    auto now = std::chrono::steady_clock::now();
    if (stop || now >= next_service || session_.has_input()) {
      session_.read_arrived_frames();
      next_service = now + kServiceInterval;
    }
    session_.expire_overdue_confirms();
    if (stop) break;
    sleep_until_needed();
  }
  session_.close();
}

// Runs everything handed in so far; true once the owner is gone and nothing is left.
bool Connection::IoThread::run_pending_work() {
  std::vector<std::function<void(Session&)>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    has_pending_.store(false);
    if (batch.empty()) return stopping_;
  }
  for (auto& work : batch) work(session_);
  return false;
}

void Connection::IoThread::sleep_until_needed() {
  auto spin_until = std::chrono::steady_clock::now() + kSpin;
  do {
    if (has_pending_.load()) return;
  } while (std::chrono::steady_clock::now() < spin_until);
  if (session_.has_buffered_input()) return;

  sleeping_.store(true);
  {
    std::lock_guard lock(mu_);
    if (!pending_.empty() || stopping_) {
      sleeping_.store(false);
      return;
    }
  }
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {session_.socket_fd(), POLLIN, 0}};
  int count = fds[1].fd >= 0 ? 2 : 1;
  ::poll(fds, count, session_.poll_interval_ms());
  sleeping_.store(false);
  if (fds[0].revents & POLLIN) {
    uint64_t drained;
    (void)::read(wake_fd_, &drained, sizeof drained);
  }
}

}  // namespace zolk::platform::amqp

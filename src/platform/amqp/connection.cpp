// The I/O thread of a connection: work handed in, frames read, sleeping on the socket and a
// wake-up descriptor, and the close once the last handle is gone, which the thread finishes
// on its own. Covered by tests/native/queue/amqp_queue_test.cpp and amqp_interrupt_test.cpp.
#include "platform/amqp/connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace zolk::platform::amqp {

namespace {
// How long the thread keeps looking for work before it sleeps: a caller answering a result
// at once (the next publish or acknowledgement) then finds it awake.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kServiceInterval = std::chrono::seconds(1);

// The connections whose last handle has gone and whose thread is still closing them.
//
// A process that exits waits for them, from an exit handler: each of their waits is bounded
// by its connection's time-out, and a broker that answers takes one round trip to close, so
// the broker hears a clean close after everything written before it (acknowledgements
// included) rather than a reset that may drop the last of them. A broker gone silent holds
// the exit for at most the connection's time-out per wait left (a connection still logging
// in, or closing). The handler is registered after OpenSSL's own, so it runs first, and the
// threads it waits for never meet a TLS library already cleaned up, nor a static object
// destroyed. A forked child has none of its parent's threads, and does not wait for them.
class ClosingConnections {
 public:
  static ClosingConnections& instance() {
    // Never destroyed: a closing thread uses it until its very end, exit included.
    static ClosingConnections* const closing = new ClosingConnections();
    return *closing;
  }
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // Notifies under the lock: the exit handler goes on only once the lock is free again.
  void remove() {
    std::lock_guard lock(mu_);
    --count_;
    ended_.notify_all();
  }

 private:
  ClosingConnections() {
    OPENSSL_init_ssl(0, nullptr);
    std::atexit([] { instance().wait_for_all(); });
  }
  void wait_for_all() {
    if (::getpid() != pid_) return;
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return count_ == 0; });
  }

  const pid_t pid_ = ::getpid();
  std::mutex mu_;
  std::condition_variable ended_;
  size_t count_ = 0;
};

}  // namespace

// The thread and what it shares with the handle. The thread holds it too, so that it lives
// on once the handle is gone, until the thread has closed the connection and ended; nothing
// joins the thread, and nobody waits for it but the exit handler above.
class Connection::IoThread : public std::enable_shared_from_this<IoThread> {
 public:
  // The exit handler is in place before anything can close.
  IoThread() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { ClosingConnections::instance(); }
  ~IoThread() { ::close(wake_fd_); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The thread counts as closing until its connection's state is destroyed too, TLS included.
  void start() {
    std::thread([self = shared_from_this()]() mutable {
      self->run();
      self.reset();
      ClosingConnections::instance().remove();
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
    : settings_(std::move(settings)), io_(std::make_shared<IoThread>()) {
  io_->start();
}

Connection::~Connection() { io_->stop(); }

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
  ClosingConnections::instance().add();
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

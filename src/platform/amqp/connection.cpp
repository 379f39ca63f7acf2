// The I/O thread of a connection: work handed in, frames read, sleeping on the socket and a
// wake-up descriptor. Covered by tests/native/queue/amqp_queue_test.cpp.
#include "platform/amqp/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zolk::platform::amqp {

namespace {
// How long the thread keeps looking for work before it sleeps: a caller answering a result
// at once (the next publish or acknowledgement) then finds it awake.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kServiceInterval = std::chrono::seconds(1);
}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(std::string uri) {
  Result<ConnectionSettings> settings = parse_uri(uri);
  if (!settings.ok()) co_return std::move(settings).error();
  std::shared_ptr<Connection> connection(new Connection(std::move(settings).value()));
  // Named before it is awaited: see channel.cpp.
  std::function<Status(Session&)> connect = [settings = connection->settings_](Session& session) {
    return session.connect(settings);
  };
  Status connected = co_await connection->call<void>(std::move(connect));
  if (!connected.ok()) co_return std::move(connected).error();
  co_return connection;
}

Connection::Connection(ConnectionSettings settings)
    : settings_(std::move(settings)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), thread_([this] { run(); }) {}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

void Connection::post(std::function<void(Session&)> work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
    has_pending_.store(true);
  }
  if (sleeping_.load()) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
}

void Connection::run() {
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
bool Connection::run_pending_work() {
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

void Connection::sleep_until_needed() {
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

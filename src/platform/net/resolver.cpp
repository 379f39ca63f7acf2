// Name lookups on threads of their own, answered through the asking task's home loop; names the
// hosts file lists on a lane of their own, so that they never wait behind DNS names.
#include "platform/net/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/at_fork.h"
#include "platform/runtime/handoff.h"
#include "platform/text.h"

namespace zolk::platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Answer = std::tuple<error_code, Endpoints>;
using Key = std::pair<std::string, std::string>;  // host, service

// Enough for as many names stalled at once as a process has peers; past it, lookups queue.
constexpr size_t kMaxThreads = 16;
// Names the hosts file lists are answered from the file in microseconds; a few threads keep
// one slow answer from holding the others.
constexpr size_t kMaxHostsFileThreads = 4;
// A lookup thread left idle this long ends, so a burst of lookups leaves no threads behind.
constexpr auto kIdleLinger = std::chrono::seconds(5);

constexpr const char* kHostsFile = "/etc/hosts";
// A hosts file past this is not read: its names take the lane of the other names.
constexpr off_t kMaxHostsFileBytes = 1 << 20;

class Lane;

// One task's wait for an answer. Whichever comes first, the answer (from a lookup thread) or
// the task's cancellation (on its loop), takes the task's home loop under the lock and posts
// the task's resumption there; the other then finds the home gone and does nothing, so a
// lookup thread never touches a loop whose task stopped waiting. The handler and the slot
// are touched on the task's loop only.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Endpoints)>;

  Waiter(Handler handler, asio::cancellation_slot slot, const asio::any_io_executor& home, Lane& lane, Key key)
      : home_(home), handler_(std::move(handler)), slot_(slot), lane_(lane), key_(std::move(key)) {}

  const Key& key() const { return key_; }

  // On the task's loop, before the lookup is asked for. A task that stops waiting also leaves
  // its lookup, which then leaves the queue if nobody else waits for it.
  void listen_for_cancellation() {
    if (!slot_.is_connected()) return;
    slot_.assign([self = shared_from_this()](asio::cancellation_type) {
      self->finish({asio::error::operation_aborted, {}});
      self->withdraw();
    });
  }

  // From any thread; the first call resumes the task, later ones do nothing.
  void finish(Answer answer) {
    runtime::HomeLoop home = take_home();
    if (!home) return;
    std::move(home).post([self = shared_from_this(), answer = std::move(answer)]() mutable { self->resume(std::move(answer)); });
  }

 private:
  void withdraw();

  runtime::HomeLoop take_home() {
    std::lock_guard lock(mutex_);
    return std::move(home_);
  }

  // Posted, so never inside the slot's own handler when it clears it.
  void resume(Answer answer) {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(handler_);
    std::apply(std::move(handler), std::move(answer));
  }

  std::mutex mutex_;
  runtime::HomeLoop home_;  // under mutex_; empty once taken
  Handler handler_;
  asio::cancellation_slot slot_;
  Lane& lane_;
  const Key key_;
};

// Lookup threads started as lookups need them, up to a bound. Lookups of one host and service
// under way at once share one getaddrinfo, so a name whose lookup stalls holds one thread,
// however many tasks ask for it meanwhile; a queued lookup nobody waits for any more leaves
// the queue, so names given up on never hold up the ones asked for after them.
class Lane {
 public:
  explicit Lane(size_t max_threads) : max_threads_(max_threads) {}

  void ask(std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mutex_);
    auto [lookup, first] = lookups_.try_emplace(waiter->key());
    lookup->second.waiters.push_back(std::move(waiter));
    if (!first) return;
    queued_.push_back(lookup->first);
    if (queued_.size() <= idle_) {
      work_ready_.notify_one();
    } else if (threads_ < max_threads_) {
      start_thread();
    }
  }

  void withdraw(const Key& key, const Waiter* gone) {
    std::shared_ptr<Waiter> dropped;  // declared before the lock: released after it
    std::lock_guard lock(mutex_);
    auto lookup = lookups_.find(key);
    if (lookup == lookups_.end()) return;  // answered meanwhile
    auto& waiters = lookup->second.waiters;
    auto it = std::find_if(waiters.begin(), waiters.end(), [gone](const auto& w) { return w.get() == gone; });
    if (it == waiters.end()) return;
    dropped = std::move(*it);
    waiters.erase(it);
    if (!waiters.empty() || lookup->second.under_way) return;
    auto queued = std::find(queued_.begin(), queued_.end(), key);
    assert(queued != queued_.end());  // a lookup not under way is queued
    queued_.erase(queued);
    lookups_.erase(lookup);
  }

 private:
  struct Lookup {
    std::vector<std::shared_ptr<Waiter>> waiters;
    bool under_way = false;  // a thread is in its getaddrinfo: it can no longer be withdrawn
  };

  // Under mutex_. A thread that cannot be started leaves the lookup queued for the next
  // thread that can; the asking task's time limit bounds its wait meanwhile.
  void start_thread() {
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    asio::io_context unused;  // the resolver wants one; its synchronous lookups run no handler
    Tcp::resolver resolver(unused);
    std::unique_lock lock(mutex_);
    while (next_lookup(lock)) {
      Key key = std::move(queued_.front());
      queued_.pop_front();
      lookups_.at(key).under_way = true;
      lock.unlock();
      error_code ec;
      Endpoints found = resolver.resolve(key.first, key.second, ec);
      lock.lock();
      std::vector<std::shared_ptr<Waiter>> waiters = std::move(lookups_.extract(key).mapped().waiters);
      lock.unlock();
      for (const auto& waiter : waiters) waiter->finish({ec, found});
      waiters.clear();  // a waiter's last reference may go here, outside the lock
      lock.lock();
    }
  }

  // Waits for a queued lookup; false, the thread counted out, when none came for kIdleLinger.
  bool next_lookup(std::unique_lock<std::mutex>& lock) {
    ++idle_;
    bool asked = work_ready_.wait_for(lock, kIdleLinger, [this] { return !queued_.empty(); });
    --idle_;
    if (!asked) --threads_;
    return asked;
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::map<Key, Lookup> lookups_;  // queued or under way
  std::deque<Key> queued_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

struct Lanes {
  Lane other_names{kMaxThreads};
  Lane hosts_file_names{kMaxHostsFileThreads};

  bool owns(const Lane* lane) const { return lane == &other_names || lane == &hosts_file_names; }
};

// Never destroyed: their threads are detached and may be inside getaddrinfo when the process
// exits. A child forked meanwhile has none of those threads, and maybe a copy of a lock one of
// them held, so it starts lanes of its own and leaves the parent's copies as they are, leaked
// on purpose: nothing in the child joins, detaches or signals their threads (detached when
// started), nor takes their locks. Made as the library loads (a lane starts no thread until
// asked), not at the first lookup: a one-time guard copied held by a fork while another thread
// made them would stop the child's first lookup for good.
std::atomic<Lanes*> g_lanes{new Lanes};
[[maybe_unused]] const bool kFreshLanesInAChild = [] {
  runtime::at_fork(nullptr, nullptr, [] { g_lanes.store(new Lanes, std::memory_order_release); });
  return true;
}();

Lanes& lanes() { return *g_lanes.load(std::memory_order_acquire); }

void Waiter::withdraw() {
  // A lane of the parent's, seen from a forked child, is left alone: its lock may be held for
  // ever by a thread that does not exist here.
  if (lanes().owns(&lane_)) lane_.withdraw(key_, this);
}

// The text of the hosts file, or none when it is missing, not a regular file or past the bound.
std::string read_hosts_file() {
  int fd = ::open(kHostsFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxHostsFileBytes) {
    text.resize(size_t(st.st_size));
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? size_t(n) : 0);
  }
  ::close(fd);
  return text;
}

// Whether a hosts file's `text` lists `host`, read as the system's lookup reads it: per line,
// an address then names, whitespace between, '#' to the end of the line; names compared
// without regard to case.
bool hosts_text_lists(std::string_view text, std::string_view host) {
  constexpr std::string_view kBlanks = " \t\r";
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    line = line.substr(0, line.find('#'));
    bool address = true;  // the line's first field
    for (size_t start; (start = line.find_first_not_of(kBlanks)) != std::string_view::npos;) {
      line.remove_prefix(start);
      std::string_view field = line.substr(0, line.find_first_of(kBlanks));
      line.remove_prefix(field.size());
      if (!address && ascii_iequals(field, host)) return true;
      address = false;
    }
  }
  return false;
}

// `localhost` and names of the hosts file take the hosts-file lane. The file is read at each
// lookup (a few microseconds, as getaddrinfo reads it too), so an edit counts at once; the
// lookup itself stays the system's, answered as the host's name service is set up.
Lane& lane_for(std::string_view host) {
  Lanes& all = lanes();
  if (ascii_iequals(host, "localhost") || hosts_text_lists(read_hosts_file(), host)) return all.hosts_file_names;
  return all.other_names;
}

struct AskLookupThreads {
  template <class H>
  void operator()(H&& handler, std::string host, std::string service) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor home = asio::get_associated_executor(handler);
    Lane& lane = lane_for(host);
    auto waiter = std::make_shared<Waiter>(Waiter::Handler(std::forward<H>(handler)), slot, home, lane,
                                           Key{std::move(host), std::move(service)});
    waiter->listen_for_cancellation();
    lane.ask(std::move(waiter));
  }
};

}  // namespace

asio::awaitable<std::tuple<error_code, Endpoints>> resolve(std::string host, uint16_t port) {
  std::string service = std::to_string(port);
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::tuple{ec, Endpoints::create(Tcp::endpoint(literal, port), host, service)};
  auto no_throw = asio::as_tuple(asio::use_awaitable);
  co_return co_await asio::async_initiate<decltype(no_throw), void(error_code, Endpoints)>(
      AskLookupThreads{}, no_throw, std::move(host), std::move(service));
}

}  // namespace zolk::platform::net

// Name lookups on threads of their own, answered through the asking task's home loop.
#include "platform/net/resolver.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/handoff.h"

namespace zolk::platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Answer = std::tuple<error_code, Endpoints>;

// Enough for as many names stalled at once as a process has peers; past it, lookups queue.
constexpr size_t kMaxThreads = 16;
// A lookup thread left idle this long ends, so a burst of lookups leaves no threads behind.
constexpr auto kIdleLinger = std::chrono::seconds(5);

// One task's wait for an answer. Whichever comes first, the answer (from a lookup thread) or
// the task's cancellation (on its loop), takes the task's home loop under the lock and posts
// the task's resumption there; the other then finds the home gone and does nothing, so a
// lookup thread never touches a loop whose task stopped waiting. The handler and the slot
// are touched on the task's loop only.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Endpoints)>;

  Waiter(Handler handler, asio::cancellation_slot slot, const asio::any_io_executor& home)
      : home_(home), handler_(std::move(handler)), slot_(slot) {}

  // On the task's loop, before the lookup is asked for.
  void listen_for_cancellation() {
    if (!slot_.is_connected()) return;
    slot_.assign([self = shared_from_this()](asio::cancellation_type) { self->finish({asio::error::operation_aborted, {}}); });
  }

  // From any thread; the first call resumes the task, later ones do nothing.
  void finish(Answer answer) {
    runtime::HomeLoop home = take_home();
    if (!home) return;
    std::move(home).post([self = shared_from_this(), answer = std::move(answer)]() mutable { self->resume(std::move(answer)); });
  }

 private:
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
};

// The process's lookup threads, started as lookups need them. Lookups of one host and
// service under way at once share one getaddrinfo, so a name whose lookup stalls holds one
// thread, however many tasks ask for it meanwhile.
class LookupThreads {
 public:
  void ask(std::string host, std::string service, std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mutex_);
    auto [lookup, first] = waiting_.try_emplace(Key{std::move(host), std::move(service)});
    lookup->second.push_back(std::move(waiter));
    if (!first) return;
    queued_.push_back(lookup->first);
    if (queued_.size() <= idle_) {
      work_ready_.notify_one();
    } else if (threads_ < kMaxThreads) {
      start_thread();
    }
  }

 private:
  using Key = std::pair<std::string, std::string>;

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
      lock.unlock();
      error_code ec;
      Endpoints found = resolver.resolve(key.first, key.second, ec);
      lock.lock();
      std::vector<std::shared_ptr<Waiter>> waiters = std::move(waiting_.extract(key).mapped());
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

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::map<Key, std::vector<std::shared_ptr<Waiter>>> waiting_;  // per lookup queued or under way
  std::deque<Key> queued_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Never destroyed: its threads are detached and may be inside getaddrinfo when the process
// exits. A child forked meanwhile has none of them (and maybe a lock one of them held), so it
// starts a pool of its own and leaves the parent's copy untouched.
std::atomic<LookupThreads*> g_lookup_threads{nullptr};

LookupThreads& lookup_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_lookup_threads.store(new LookupThreads, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, [] { g_lookup_threads.store(new LookupThreads, std::memory_order_release); });
  });
  return *g_lookup_threads.load(std::memory_order_acquire);
}

struct AskLookupThreads {
  template <class H>
  void operator()(H&& handler, std::string host, std::string service) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor home = asio::get_associated_executor(handler);
    auto waiter = std::make_shared<Waiter>(Waiter::Handler(std::forward<H>(handler)), slot, home);
    waiter->listen_for_cancellation();
    lookup_threads().ask(std::move(host), std::move(service), std::move(waiter));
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

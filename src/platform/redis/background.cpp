// Starting, feeding and ending the Redis endpoints' background loop. Covered by
// tests/native/platform/redis/background_test.cpp.
#include "platform/redis/background.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/exit_work.h"
#include "platform/runtime/timer.h"

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> all_returned(runtime::TaskGroup& tasks) {
  co_await tasks.wait_all();
  co_return true;
}

// The shared background and the process it belongs to: a forked child's copy of its parent's
// is never used there, nor ended.
struct Shared {
  std::unique_ptr<Background> background = std::make_unique<Background>();
  runtime::ForkStamp made_in;
};
// Made without a lock, so that a fork while another thread makes it leaves no lock held in
// the child: two threads that race each make one, and the loser's ends unused.
std::atomic<Shared*> g_shared{nullptr};

// Ends the exiting process's own shared background, a forked child's included (the exit work
// is inherited with the rest of the process), draining its work as it goes: a part of the exit
// work (platform/exit_work.h), registered as the library loads.
void end_shared() {
  Shared* shared = g_shared.load(std::memory_order_acquire);
  if (shared && !shared->made_in.forked_since()) delete g_shared.exchange(nullptr);
}
[[maybe_unused]] const bool g_ended_at_exit = (exit_work::set(exit_work::Part::Background, &end_shared), true);

}  // namespace

Background& Background::shared() {
  Shared* current = g_shared.load(std::memory_order_acquire);
  if (current && !current->made_in.forked_since()) return *current->background;
  auto* made = new Shared;
  // A parent's copy replaced here is left as it is: its thread is not this process's.
  if (g_shared.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made->background;
  delete made;
  return *current->background;
}

Background::Background(std::chrono::milliseconds drain) : drain_(drain) {
  tasks_ = std::make_unique<runtime::TaskGroup>(thread_.executor());
  ending_ = std::make_unique<asio::steady_timer>(thread_.executor(), runtime::Clock::time_point::max());
}

Background::~Background() {
  if (made_in_.forked_since()) {
    // A forked child's copy, on a loop no thread runs: left as it is.
    (void)tasks_.release();
    (void)ending_.release();
    return;
  }
  asio::post(thread_.executor(), [this] { asio::co_spawn(thread_.executor(), drain_and_drop(), asio::detached); });
  // thread_ goes first of the members: it joins once those tasks have returned.
}

// Tells the work the end has begun, gives the group's tasks up to the drain to finish, cuts
// short those left and waits for them, then lets the group and the timer go on the thread,
// before the loop is.
asio::awaitable<void> Background::drain_and_drop() {
  std::unique_ptr<runtime::TaskGroup> tasks = std::move(tasks_);
  std::unique_ptr<asio::steady_timer> ending = std::move(ending_);
  cut_at_ = runtime::Clock::now() + drain_;
  ending->cancel();
  if (tasks->running() > 0) (void)co_await runtime::with_timeout(all_returned(*tasks), drain_);
  tasks->cancel_all();
  co_await tasks->wait_all();
}

asio::awaitable<void> Background::until_drain_leaves(std::chrono::milliseconds margin) {
  constexpr auto kNever = runtime::Clock::time_point::max();
  if (cut_at_ == kNever) {
    (void)co_await ending_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (cut_at_ == kNever) co_return;  // cancelled before the end began
  }
  asio::steady_timer due(co_await asio::this_coro::executor, cut_at_ - margin);
  (void)co_await due.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool Background::drain_leaves_at_most(std::chrono::milliseconds margin) const {
  return runtime::Clock::now() >= cut_at_ - margin;
}

void Background::spawn(asio::awaitable<void> work) {
  // A forked child has no thread to run it: dropped unstarted, the work's arguments report
  // what they held (an entry to put back logs its message id) instead of waiting for ever on
  // a loop nothing runs.
  if (made_in_.forked_since()) return;
  asio::post(thread_.executor(), [this, work = std::move(work)]() mutable {
    if (tasks_) tasks_->spawn(std::move(work));
  });
}

runtime::AsyncSemaphore& Background::connection_slots(const Url& server) {
  std::lock_guard lock(slots_mu_);
  std::unique_ptr<runtime::AsyncSemaphore>& slots = slots_[server.host + ":" + std::to_string(server.port)];
  if (!slots) slots = std::make_unique<runtime::AsyncSemaphore>(kMostConnections);
  return *slots;
}

}  // namespace zolk::platform::redis

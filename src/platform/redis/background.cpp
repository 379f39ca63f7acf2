// Starting, feeding and ending the Redis endpoints' background loop. Covered by
// tests/native/platform/redis/background_test.cpp.
#include "platform/redis/background.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/timer.h"

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> all_returned(runtime::TaskGroup& tasks) {
  co_await tasks.wait_all();
  co_return true;
}

// Gives the ended group's tasks up to `drain` to finish, cuts short those left and waits for
// them, then lets the group go on the thread, before the loop is.
asio::awaitable<void> drain_and_drop(std::unique_ptr<runtime::TaskGroup> tasks, std::chrono::milliseconds drain) {
  if (tasks->running() > 0) (void)co_await runtime::with_timeout(all_returned(*tasks), drain);
  tasks->cancel_all();
  co_await tasks->wait_all();
}

}  // namespace

Background& Background::shared() {
  static Background background;
  return background;
}

Background::Background(std::chrono::milliseconds drain) : drain_(drain), process_(::getpid()) {
  tasks_ = std::make_unique<runtime::TaskGroup>(thread_.executor());
}

Background::~Background() {
  if (::getpid() != process_) {
    (void)tasks_.release();  // a forked child's copy, on a loop no thread runs: left as it is
    return;
  }
  asio::post(thread_.executor(), [this] {
    asio::co_spawn(thread_.executor(), drain_and_drop(std::move(tasks_), drain_), asio::detached);
  });
  // thread_ goes first of the members: it joins once those tasks have returned.
}

void Background::spawn(asio::awaitable<void> work) {
  // A forked child has no thread to run it: dropped unstarted, the work's arguments report
  // what they held (an entry to put back logs its message id) instead of waiting for ever on
  // a loop nothing runs.
  if (::getpid() != process_) return;
  asio::post(thread_.executor(), [this, work = std::move(work)]() mutable {
    if (tasks_) tasks_->spawn(std::move(work));
  });
}

}  // namespace zolk::platform::redis

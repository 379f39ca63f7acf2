// Starting, feeding and ending the Redis endpoints' background loop. Covered by
// tests/native/platform/redis/background_test.cpp.
#include "platform/redis/background.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace zolk::platform::redis {
namespace {

namespace asio = boost::asio;

// Waits for the ended group's tasks, then lets it go on the thread, before the loop is.
asio::awaitable<void> wait_and_drop(std::unique_ptr<runtime::TaskGroup> tasks) { co_await tasks->wait_all(); }

}  // namespace

Background& Background::shared() {
  static Background background;
  return background;
}

Background::Background() : process_(::getpid()) {
  tasks_ = std::make_unique<runtime::TaskGroup>(thread_.executor());
}

Background::~Background() {
  if (::getpid() != process_) {
    (void)tasks_.release();  // a forked child's copy, on a loop no thread runs: left as it is
    return;
  }
  asio::post(thread_.executor(), [this] {
    std::unique_ptr<runtime::TaskGroup> tasks = std::move(tasks_);
    tasks->cancel_all();
    asio::co_spawn(thread_.executor(), wait_and_drop(std::move(tasks)), asio::detached);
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

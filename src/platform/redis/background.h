// The loop on which Redis endpoints finish, within bounds, what a call cut short handed them
// with its connection: a blocked request to end, an entry to put back. One thread for the
// process, not one per endpoint: an endpoint dropped meanwhile waits for nothing.
// Covered by tests/native/platform/redis/background_test.cpp and tests/native/queue/redis_outage_test.cpp.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/runtime/io_thread.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_group.h"

namespace zolk::platform::redis {

// How long the end of a Background (the process's own: at exit) lets its work finish before it
// cuts short what still runs.
inline constexpr std::chrono::milliseconds kBackgroundDrain{2000};

class Background {
 public:
  // The process's own, ended at its exit.
  static Background& shared();

  explicit Background(std::chrono::milliseconds drain = kBackgroundDrain);
  // Lets the tasks still running finish for up to the drain bound, then ends those left (a
  // terminal cancellation: each ends at its next wait, and what it still held is reported by
  // its own guards) and joins the thread. A task handed over after this began is dropped
  // unstarted, its coroutine's arguments destroyed as they were given. Never run on the
  // thread itself.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `work` on the background thread until it returns or this ends; an exception
  // escaping it is dropped. Any thread; returns at once. In a forked child, which has no
  // background thread, `work` is destroyed unstarted, its arguments as they were given.
  void spawn(boost::asio::awaitable<void> work);

  // Connections the work opens for itself are held each with a slot, so that however many
  // calls are cut, at most kMostConnections of them are open at once. The background's tasks
  // only.
  static constexpr size_t kMostConnections = 8;
  runtime::AsyncSemaphore& connection_slots() { return slots_; }

 private:
  std::unique_ptr<runtime::TaskGroup> tasks_;  // the thread's only; null once ending
  std::chrono::milliseconds drain_;
  pid_t process_;
  runtime::AsyncSemaphore slots_{kMostConnections};
  runtime::IoThread thread_;                    // last: joined before the members above go
};

}  // namespace zolk::platform::redis

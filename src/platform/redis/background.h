// The loop on which Redis endpoints finish what a call cut short left them: a blocked request
// to end and its reply to read, an entry to put back. A call that gives up returns at once and
// hands that work here, with the connection it concerns; the work then runs for as long as
// the server needs, on a thread that no caller's loop or time limit reaches. One thread for
// the process, started on first use (not one per endpoint: an endpoint dropped while its work
// runs must not wait for it). Covered by tests/native/platform/redis/background_test.cpp.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/runtime/io_thread.h"
#include "platform/runtime/task_group.h"

namespace zolk::platform::redis {

class Background {
 public:
  // The process's own, ended at its exit.
  static Background& shared();

  Background();
  // Ends every task still running (a terminal cancellation: each ends at its next wait, and
  // what it still held is reported by its own guards) and joins the thread. A task handed
  // over after this began is dropped unstarted, its coroutine's arguments destroyed as they
  // were given. Never run on the thread itself.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `work` on the background thread until it returns or this ends; an exception
  // escaping it is dropped. Any thread; returns at once.
  void spawn(boost::asio::awaitable<void> work);

 private:
  std::unique_ptr<runtime::TaskGroup> tasks_;  // the thread's only; null once ending
  pid_t process_;
  runtime::IoThread thread_;                    // last: joined before the members above go
};

}  // namespace zolk::platform::redis

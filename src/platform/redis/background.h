// The loop on which Redis endpoints finish, within bounds, what a call cut short handed them
// with its connection: a blocked request to end, an entry to put back. One thread for the
// process, not one per endpoint: an endpoint dropped meanwhile waits for nothing. Its
// connections are bounded per server, so that one server gone silent never delays another's work.
// Covered by tests/native/platform/redis/background_test.cpp and tests/native/queue/redis_outage_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/redis/url.h"
#include "platform/runtime/fork_generation.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_group.h"

namespace zolk::platform::redis {

// How long the end of a Background (the process's own: at exit) lets its work finish before it
// cuts short what still runs.
inline constexpr std::chrono::milliseconds kBackgroundDrain{2000};

class Background {
 public:
  // The process's own, ended at its exit. A forked child's first call makes the child's own,
  // ended at the child's exit; the parent's copy is left unused there (no thread runs it). One
  // atomic load per call once made.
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

  // Connections the work opens for itself are held each with a slot of their server's (host
  // and port), so that however many calls are cut, at most kMostConnections are open to one
  // server at once, and a server that does not answer holds only its own slots. A piece of
  // work holds at most one slot at a time and never waits for another while it holds one:
  // kMostConnections pieces each waiting for a second would wait for ever. The background's
  // tasks only; a server's slots are made at its first use and kept while this lives.
  static constexpr size_t kMostConnections = 8;
  runtime::AsyncSemaphore& connection_slots(const Url& server);

  // For work that has something to do before it is cut short (an entry to try putting back
  // once more), so that it stops waiting in time: completes once this has begun to end and at
  // most `margin` of the drain is left, at once when the drain is shorter; and whether that
  // point has come. The background's tasks only. The wait completes early, doing nothing, when
  // cancelled.
  boost::asio::awaitable<void> until_drain_leaves(std::chrono::milliseconds margin);
  bool drain_leaves_at_most(std::chrono::milliseconds margin) const;

 private:
  boost::asio::awaitable<void> drain_and_drop();

  std::unique_ptr<runtime::TaskGroup> tasks_;  // the thread's only; null once ending
  std::chrono::milliseconds drain_;
  // The thread's only. When the work is cut short: never, until the end begins.
  std::chrono::steady_clock::time_point cut_at_ = std::chrono::steady_clock::time_point::max();
  // Never expires; cancelled as the end begins, and let go on the thread after the drain.
  std::unique_ptr<boost::asio::steady_timer> ending_;
  runtime::ForkStamp made_in_;
  std::mutex slots_mu_;  // held only to find or make a server's slots
  std::map<std::string, std::unique_ptr<runtime::AsyncSemaphore>> slots_;  // by "host:port"
  runtime::IoThread thread_;                    // last: joined before the members above go
};

}  // namespace zolk::platform::redis

// A loop on a background thread of its own, for connections that must outlive the blocking
// call that opened them: a per-call loop ends with its call, so anything bound to it would be
// dead afterwards. One thread per owner (a client), never one per call.
// Covered by tests/native/platform/io_thread_test.cpp and fork_test.cpp (a forked child).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "platform/runtime/fork_generation.h"

namespace zolk::platform::runtime {

class IoThread {
 public:
  IoThread();
  // Lets the loop run out of work and joins the thread, so every socket and timer on it
  // is gone before the loop is: owners first close what they run there (work that never
  // ends would hold this up). Never run from a handler on the thread itself (asserted).
  //
  // In a child forked after the thread started, the thread does not exist and the loop's
  // descriptors are shared with the parent (closing them would unregister the parent's from
  // their shared epoll set): the thread's handle, the loop and everything on it are left
  // as they are, never detached, joined or woken.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return loop_->get_executor(); }
  bool on_this_thread() const { return std::this_thread::get_id() == thread_->get_id(); }
  // Whether this is a forked child's copy, whose loop no thread runs: an owner then posts
  // nothing to it (that would wake the parent's thread) and leaves what lives on it.
  bool forked_child() const { return made_.forked_since(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<boost::asio::io_context> loop_;
  std::unique_ptr<WorkGuard> work_;
  std::unique_ptr<std::thread> thread_;  // a pointer, so that a forked child can leave it unused
  ForkStamp made_;
};

}  // namespace zolk::platform::runtime

// Resuming a task on its own loop from another thread: a Redis reply from the client's I/O
// thread, a lock or a permit released by a task of another loop.
//
// Two hazards come with it. The loop the task runs on may belong to one blocking call
// (loop.h): the moment the task's last handler has run, the loop sees no work left, stops,
// and the call returns and destroys it. So the releasing thread must not drop the work it
// keeps on that loop after posting (the drop may be the one that stops a loop that already
// ended), and it must not be inside post, waking the loop, when the loop is destroyed. HomeLoop
// releases the work in the posted handler, on the loop's own thread, and the loop's
// destruction waits for every post still under way (PostGate).
// Covered by tests/native/platform/handoff_test.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <utility>

namespace zolk::platform::runtime {

// A loop's count of posts from other threads still under way; its shutdown, run first when
// the loop is destroyed, waits for them to return.
class PostGate : public boost::asio::execution_context::service {
 public:
  using key_type = PostGate;
  static boost::asio::execution_context::id id;

  explicit PostGate(boost::asio::execution_context& owner) : service(owner) {}

  // Counts one post under way while it lives, whatever the post throws (an allocation that
  // failed): a count left behind would hold the loop's destruction up for ever.
  class Entered {
   public:
    explicit Entered(PostGate& gate) : gate_(gate) { gate_.in_flight_.fetch_add(1, std::memory_order_relaxed); }
    ~Entered() { gate_.in_flight_.fetch_sub(1, std::memory_order_release); }  // the poster's last touch
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    PostGate& gate_;
  };

 private:
  void shutdown() override;

  std::atomic<int> in_flight_{0};
};

// A task's loop, kept from running out of work until one handler is posted to it. Built on a
// thread that knows the loop is alive (its own, usually); post may then be called from any.
class HomeLoop {
 public:
  HomeLoop() = default;
  explicit HomeLoop(const boost::asio::any_io_executor& ex);

  explicit operator bool() const { return static_cast<bool>(work_); }

  // Runs `f` on the loop; once per HomeLoop.
  template <class F>
  void post(F&& f) && {
    boost::asio::any_io_executor loop = untracked();
    PostGate::Entered entered(*gate_);
    boost::asio::post(loop, [work = std::move(work_), f = std::forward<F>(f)]() mutable { std::move(f)(); });
  }

 private:
  boost::asio::any_io_executor untracked() const;

  boost::asio::any_io_executor work_;  // tracked
  PostGate* gate_ = nullptr;
};

}  // namespace zolk::platform::runtime

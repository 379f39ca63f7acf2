// Start and stop of a background loop.
#include "platform/runtime/io_thread.h"

#include <cassert>

namespace zolk::platform::runtime {

IoThread::IoThread()
    : loop_(std::make_unique<boost::asio::io_context>(1)),
      work_(std::make_unique<WorkGuard>(loop_->get_executor())),
      thread_(std::make_unique<std::thread>([loop = loop_.get()] { loop->run(); })) {}

IoThread::~IoThread() {
  if (forked_child()) {
    // The handle names the parent's thread, whose memory this process already reuses for
    // threads of its own: detaching it would mark one of those. Leaked unused, as the loop
    // is (see the header).
    (void)thread_.release();
    (void)work_.release();
    (void)loop_.release();
    return;
  }
  work_.reset();
  assert(!on_this_thread());
  thread_->join();
}

}  // namespace zolk::platform::runtime

// Start and stop of a background loop.
#include "platform/runtime/io_thread.h"

#include <unistd.h>

#include <cassert>

namespace zolk::platform::runtime {

IoThread::IoThread()
    : loop_(std::make_unique<boost::asio::io_context>(1)),
      work_(std::make_unique<WorkGuard>(loop_->get_executor())),
      thread_([loop = loop_.get()] { loop->run(); }),
      process_(::getpid()) {}

IoThread::~IoThread() {
  if (::getpid() != process_) {
    thread_.detach();
    (void)work_.release();  // deliberately leaked, with the loop: see the header
    (void)loop_.release();
    return;
  }
  work_.reset();
  assert(!on_this_thread());
  thread_.join();
}

}  // namespace zolk::platform::runtime

// Start and stop of a background loop.
#include "platform/runtime/io_thread.h"

#include <cassert>

namespace zolk::platform::runtime {

IoThread::IoThread() : work_(loop_.get_executor()), thread_([this] { loop_.run(); }) {}

IoThread::~IoThread() {
  work_.reset();
  assert(!on_this_thread());
  thread_.join();
}

}  // namespace zolk::platform::runtime

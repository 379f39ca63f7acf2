// The post gate and the home loop of handoff.h.
#include "platform/runtime/handoff.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <thread>

namespace zolk::platform::runtime {

namespace asio = boost::asio;

asio::execution_context::id PostGate::id;

// A loop shuts all its services down before it frees any, so the poster's wake-up still
// finds the loop whole. A poster is inside post for a wake-up's time; a few yields cover it.
void PostGate::shutdown() {
  while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

HomeLoop::HomeLoop(const asio::any_io_executor& ex)
    : work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
      gate_(&asio::use_service<PostGate>(asio::query(ex, asio::execution::context))) {}

// The posted handler itself counts as the loop's work until it has run.
asio::any_io_executor HomeLoop::untracked() const {
  return asio::prefer(work_, asio::execution::outstanding_work.untracked);
}

}  // namespace zolk::platform::runtime

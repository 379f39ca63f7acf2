// The process-wide sink of the tracing facade. A shared_ptr copied under a mutex, so a sink
// being replaced on one thread finishes its current event on another.
#include "platform/tracing.h"

#include <memory>
#include <mutex>

namespace zolk::tracing {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Sink>& current_sink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(next);
}

void event(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace zolk::tracing

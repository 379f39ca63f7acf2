// The logging facade's sink; none is installed by the library.
#include "platform/log_facade.h"

#include <atomic>

namespace zolk::facade {
namespace {

std::atomic<Sink> g_sink{nullptr};

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void log(Level level, std::string_view target, std::string_view message) {
  if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

bool enabled() { return g_sink.load(std::memory_order_relaxed) != nullptr; }

}  // namespace zolk::facade

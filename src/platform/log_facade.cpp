// The diagnostics facade's sink; none is installed by the library.
#include "platform/log_facade.h"

#include <atomic>

namespace zolk::platform {
namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

bool log_enabled() { return g_sink.load(std::memory_order_relaxed) != nullptr; }

}  // namespace zolk::platform

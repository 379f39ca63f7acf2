// The diagnostics facade's sink, none installed by the library, and the route to standard
// error without one.
#include "platform/log_facade.h"

#include <atomic>
#include <string>

#include "platform/stderr_note.h"

namespace zolk::platform {
namespace {

// Null means no sink is installed; atomic so any thread may report while set_log_sink swaps it.
std::atomic<LogSink> g_sink{nullptr};

// Relies on the enum's order, Trace through Error, so only Warn and Error pass.
bool reaches_standard_error(LogLevel level) { return level >= LogLevel::Warn; }

void note_without_sink(LogLevel level, std::string_view target, std::string_view message) {
  // Only Warn and Error arrive here, so anything other than Error is labelled a warning.
  const std::string head =
      std::string(level == LogLevel::Error ? "zolk: error from " : "zolk: warning from ") + std::string(target) + ": ";
  note_on_standard_error(head, message);
}

}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  // The sink is loaded once into a local, so a concurrent removal cannot leave a null pointer to
  // call.
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
  else if (reaches_standard_error(level)) note_without_sink(level, target, message);
}

// Relaxed suffices because the pointer is only compared, never called.
bool log_enabled() { return g_sink.load(std::memory_order_relaxed) != nullptr; }

bool log_enabled(LogLevel level) { return reaches_standard_error(level) || log_enabled(); }

}  // namespace zolk::platform

// The process-wide diagnostics facade: library code reports lines and events with a level, a
// module-path target ("zolk::log", "zolk::protocol") and a text. The library installs no
// sink, so by default they go nowhere; an embedding program or a test may install one.
// Covered by tests/native/log/logger_test.cpp and tests/native/protocol/manager_test.cpp.
#pragma once

#include <string_view>

namespace zolk::platform {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs a sink (nullptr removes it); any thread may report while it changes. The sink
// runs on the reporting thread.
void set_log_sink(LogSink sink);
void log_event(LogLevel level, std::string_view target, std::string_view message);

// Whether a line would go anywhere: callers on hot paths check this before formatting one.
bool log_enabled();

}  // namespace zolk::platform

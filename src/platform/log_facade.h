// The process-wide diagnostics facade: library code reports lines and events with a level, a
// module-path target ("zolk::log", "zolk::protocol") and a text. The library installs no sink;
// an embedding program or a test may install one, which then takes every line. Without one,
// the library's own warnings and errors reach a person on standard error, as Python's logging
// does without a handler, and the lines below Warn go nowhere.
// Covered by tests/native/platform/log_facade_test.cpp, tests/native/log/logger_test.cpp and
// tests/native/protocol/manager_test.cpp.
#pragma once

#include <string_view>

namespace zolk::platform {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs a sink (nullptr removes it); any thread may report while it changes. The sink
// runs on the reporting thread.
void set_log_sink(LogSink sink);

// Hands the line to the sink. With none installed, a line at Warn or Error is written to
// standard error as it is then (none when it was closed as the library was loaded), as
// "zolk: {warning|error} from {target}: {message}", in one write that never waits for a reader
// and takes no lock (stderr_note.h): a line that finds no room is lost. A logger's console
// lines are reported at Info whatever their entry's level, so they go to a sink only.
void log_event(LogLevel level, std::string_view target, std::string_view message);

// Whether a sink is installed: without one a line below Warn goes nowhere, so callers on hot
// paths check this before formatting one.
bool log_enabled();
// Whether a line at `level` would go anywhere: to the sink, or without one to standard error.
// What a caller formats at a level it is given is checked with this.
bool log_enabled(LogLevel level);

}  // namespace zolk::platform

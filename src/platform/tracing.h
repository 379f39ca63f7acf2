// The structured tracing facade: library code reports events with a level, a module-path
// target ("zolk::protocol") and a text. The library installs no sink, so by default events
// go nowhere; an embedding program or a test may install one.
// Covered by tests/native/protocol/manager_test.cpp (the one event the protocol reports).
#pragma once

#include <functional>
#include <string_view>

namespace zolk::tracing {

enum class Level { Trace, Debug, Info, Warn, Error };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the process-wide sink; an empty one turns events off again. Any thread may call.
void set_sink(Sink sink);

// Hands the event to the sink, if one is installed. The sink runs on the calling thread.
void event(Level level, std::string_view target, std::string_view message);

}  // namespace zolk::tracing

// The process-wide logging facade: library code logs through it with a module-path target
// ("zolk::log", "zolk::cache::manager"). The library installs no backend, so by default the
// lines go nowhere; an embedding program or a test may install a sink.
#pragma once

#include <string_view>

namespace zolk::facade {

enum class Level { Trace, Debug, Info, Warn, Error };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs a sink (nullptr removes it); any thread may log while it changes.
void set_sink(Sink sink);
void log(Level level, std::string_view target, std::string_view message);

// Whether a line would go anywhere: callers on hot paths check this before formatting one.
bool enabled();

}  // namespace zolk::facade

// The Python face of the log levels (ZOLKLogLevel), the log settings (ZOLKLogConfig) and
// the logger (ZOLKLogger, which Python can make but not log through).
// Covered by tests/python/test_log.py.
#include <cmath>

#include "log/log_config.h"
#include "log/logger.h"
#include "platform/text.h"
#include "py/bind/bind.h"

namespace zolk {

// Registers the level enumeration, the settings class and the logger class; only set_level and
// set_sampling_default check their input, returning a ValueError through py::Checked and leaving
// the config as it was.
void bind_log(py::Registry& r) {
  r.enumeration<log::LogLevel>("ZOLKLogLevel", "Log level definition. Debug, Info, Warn and Error, ordered by severity.",
                          {"Debug", "Info", "Warn", "Error"});

  // The Python constructor yields a default LogConfig; every setter other than the level and the
  // sampling rate writes its field straight through, so file names, rotation rules and byte limits
  // are taken unchecked.
  r.cls<log::LogConfig>("ZOLKLogConfig",
                   "Public logging configuration class. Level, outputs, log file name, rotation and "
                   "default sampling rate; loggers and builders take a copy.")
      .init("ZOLKLogConfig()", [] { return log::LogConfig(); })
      .method("set_level($self, level)", [](log::LogConfig& c, std::string_view level) -> py::Checked<void> {
        std::optional<log::LogLevel> parsed = log::parse_log_level(level);
        // Text that does not parse is quoted back as given, e.g. "verbose" gives "Invalid log
        // level: verbose", and the stored level is untouched.
        if (!parsed) return py::value_error("Invalid log level: " + std::string(level));
        c.level = *parsed;
        // An empty Checked signals success with no value.
        return {};
      }, "debug, info, warn (or warning) or error, in any case.")
      .method("get_level($self)", [](const log::LogConfig& c) { return platform::ascii_lower(log::log_level_label(c.level)); })
      .method("set_console_enabled($self, enabled)", [](log::LogConfig& c, bool on) { c.console_enabled = on; })
      .method("get_console_enabled($self)", [](const log::LogConfig& c) { return c.console_enabled; })
      .method("set_file_enabled($self, enabled)", [](log::LogConfig& c, bool on) { c.file_enabled = on; })
      .method("get_file_enabled($self)", [](const log::LogConfig& c) { return c.file_enabled; })
      .method("set_file_name($self, file_name)", [](log::LogConfig& c, std::string name) { c.file_name = std::move(name); })
      .method("get_file_name($self)", [](const log::LogConfig& c) { return c.file_name; })
      .method("set_json_format($self, json_format)", [](log::LogConfig& c, bool on) { c.json_format = on; })
      .method("get_json_format($self)", [](const log::LogConfig& c) { return c.json_format; })
      .method("set_rotate_when($self, rotate_when)", [](log::LogConfig& c, std::string rule) { c.rotate_when = std::move(rule); })
      .method("get_rotate_when($self)", [](const log::LogConfig& c) { return c.rotate_when; })
      .method("set_max_bytes($self, max_bytes)", [](log::LogConfig& c, uint64_t n) { c.max_bytes = n; })
      .method("get_max_bytes($self)", [](const log::LogConfig& c) { return c.max_bytes; })
      .method("set_sampling_default($self, sampling_default)", [](log::LogConfig& c, double rate) -> py::Checked<void> {
        // Stored as a 32-bit float and checked after narrowing; NaN is out of range too.
        float narrowed = static_cast<float>(rate);
        // Checking the narrowed value settles edge cases: 1.0000000001 rounds to 1.0f and is
        // accepted, 1e300 becomes infinity and is rejected, and negative zero passes because it
        // compares equal to 0.0f.
        if (std::isnan(narrowed) || narrowed < 0.0f || narrowed > 1.0f)
          return py::value_error("Sampling default must be between 0.0 and 1.0");
        // Assigned only after the check, so a rejected rate keeps the previous one.
        c.sampling_default = narrowed;
        return {};
      }, "A rate from 0.0 to 1.0.")
      .method("get_sampling_default($self)", [](const log::LogConfig& c) { return double(c.sampling_default); });

  // Only a constructor is bound, so Python can make a logger, whose writer thread starts at once,
  // but has no method to log through it; the FileSystem is passed by value.
  r.cls<log::Logger>("ZOLKLogger",
                "Public-facing logger class. It writes text or JSON lines to the console and to a size-rotated "
                "log file from a background writer; copies share one queue and one writer.")
      .init("ZOLKLogger(config, fs)", [](const log::LogConfig& config, const fs::FileSystem& fs) { return log::Logger(config, fs); });
}

}  // namespace zolk

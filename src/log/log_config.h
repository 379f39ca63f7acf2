// Log levels and the logger's settings record. The record only carries values; the logger
// decides what each one does. Covered by tests/native/log/log_config_test.cpp and
// tests/python/test_log.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::config {
class Config;
}

namespace zolk::log {

// Ordered by severity, lowest first.
enum class LogLevel : uint8_t { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR": the label written into log lines.
std::string_view log_level_label(LogLevel level);
// "debug", "info", "warn", "warning", "error" in any ASCII case; nothing otherwise.
std::optional<LogLevel> parse_log_level(std::string_view text);

struct LogConfig {
  LogLevel level = LogLevel::Info;
  bool console_enabled = true;
  bool file_enabled = true;
  std::string file_name = "qrn.log";
  bool json_format = false;
  std::string rotate_when = "size";
  uint64_t max_bytes = 10485760;  // 10 MiB
  float sampling_default = 1.0f;

  // The defaults overridden by the `log.` keys of `config`; never fails: a missing, empty,
  // unknown or unparsable value keeps its field's default.
  static LogConfig from_config(const config::Config& config);

  bool operator==(const LogConfig&) const = default;
};

}  // namespace zolk::log

// LogLevel texts and LogConfig::from_config.
#include "log/log_config.h"

#include <algorithm>
#include <cmath>

#include "config/config.h"
#include "platform/text.h"

namespace zolk::log {

std::string_view log_level_label(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which is then labelled "INFO".
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  // Only ASCII letters are folded, so "Warning" and "wArN" match, but " info" with a space does
  // not.
  std::string upper = platform::ascii_upper(text);
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "INFO") return LogLevel::Info;
  if (upper == "WARN" || upper == "WARNING") return LogLevel::Warn;
  if (upper == "ERROR") return LogLevel::Error;
  return std::nullopt;
}

LogConfig LogConfig::from_config(const config::Config& config) {
  LogConfig c;
  // Level, file name, format and rotation rule are compared as stored (not trimmed); the
  // other keys go through the typed getters and their trimming.
  if (const std::string* level = config.find("log.level")) c.level = parse_log_level(*level).value_or(LogLevel::Info);
  // NaN is filtered out first because std::clamp would pass it through unchanged; otherwise 1.5
  // becomes 1.0 and -0.2 becomes 0.0.
  if (std::optional<float> rate = config.get_f32("log.sampling_default"); rate && !std::isnan(*rate))
    c.sampling_default = std::clamp(*rate, 0.0f, 1.0f);
  // An empty name keeps the default "qrn.log".
  if (const std::string* name = config.find("log.file_name"); name && !name->empty()) c.file_name = *name;
  // Matches "json" in any case; any other value, including "text", leaves the default text format.
  if (const std::string* format = config.find("log.file_format"); format && platform::ascii_iequals(*format, "json"))
    c.json_format = true;
  if (const std::string* rule = config.find("log.rotate_when"); rule && !rule->empty()) c.rotate_when = *rule;
  // 0 counts as unset and keeps 10485760.
  if (std::optional<uint64_t> bytes = config.get_u64("log.max_bytes"); bytes && *bytes != 0) c.max_bytes = *bytes;
  if (std::optional<bool> on = config.get_bool("log.console_enabled")) c.console_enabled = *on;
  if (std::optional<bool> on = config.get_bool("log.file_enabled")) c.file_enabled = *on;
  return c;
}

}  // namespace zolk::log

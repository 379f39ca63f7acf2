// LogConfig::from_config: which stored texts change which field, and which leave the default.
#include <gtest/gtest.h>

#include "config/config.h"
#include "log/log_config.h"

namespace zolk::log {
namespace {

// Stores each pair in a Config through set, then reads the LogConfig back from that Config.
LogConfig from(std::vector<std::pair<std::string, std::string>> pairs) {
  config::Config c;
  for (auto& [k, v] : pairs) c.set(k, v);
  return LogConfig::from_config(c);
}

// An empty store gives a value equal to a default-constructed LogConfig; the defaults are checked
// one by one after that.
TEST(LogConfigFromConfig, EmptyStoreGivesDefaults) {
  LogConfig d = from({});
  EXPECT_EQ(d, LogConfig());
  EXPECT_EQ(d.level, LogLevel::Info);
  EXPECT_EQ(d.file_name, "qrn.log");
  EXPECT_EQ(d.rotate_when, "size");
  EXPECT_EQ(d.max_bytes, 10485760u);
  EXPECT_EQ(d.sampling_default, 1.0f);
  EXPECT_TRUE(d.console_enabled && d.file_enabled && !d.json_format);
}

TEST(LogConfigFromConfig, Level) {
  // Level names match in any case, and "warning" is accepted for Warn. A leading space, an unknown
  // name or an empty text leaves Info, so level text is not trimmed.
  const std::vector<std::pair<const char*, LogLevel>> cases = {
      {"WARNING", LogLevel::Warn}, {"Warning", LogLevel::Warn}, {"warn", LogLevel::Warn},
      {"debug", LogLevel::Debug},  {"ERROR", LogLevel::Error},  {" warn", LogLevel::Info},
      {"trace", LogLevel::Info},   {"", LogLevel::Info}};
  for (const auto& [text, want] : cases) EXPECT_EQ(from({{"log.level", text}}).level, want) << text;
}

// "JSON" in any case turns JSON on, but a trailing space does not. max_bytes is trimmed, while
// zero or a negative number keeps 10485760. sampling_default is clamped to 0..1, and NaN gives
// 1.0. Empty file_name or rotate_when keeps the default. " off" and "No" turn a switch off, but an
// unrecognised word such as "maybe" leaves it on.
TEST(LogConfigFromConfig, OtherFields) {
  EXPECT_TRUE(from({{"log.file_format", "JSON"}}).json_format);
  EXPECT_FALSE(from({{"log.file_format", "json "}}).json_format);
  EXPECT_FALSE(from({{"log.file_format", "text"}}).json_format);
  EXPECT_EQ(from({{"log.max_bytes", "0"}}).max_bytes, 10485760u);
  EXPECT_EQ(from({{"log.max_bytes", " 1048576 "}}).max_bytes, 1048576u);
  EXPECT_EQ(from({{"log.max_bytes", "-5"}}).max_bytes, 10485760u);
  EXPECT_EQ(from({{"log.sampling_default", "1.5"}}).sampling_default, 1.0f);
  EXPECT_EQ(from({{"log.sampling_default", "-0.2"}}).sampling_default, 0.0f);
  EXPECT_EQ(from({{"log.sampling_default", "0.25"}}).sampling_default, 0.25f);
  EXPECT_EQ(from({{"log.sampling_default", "NaN"}}).sampling_default, 1.0f);
  EXPECT_EQ(from({{"log.file_name", ""}}).file_name, "qrn.log");
  EXPECT_EQ(from({{"log.file_name", "app.log"}}).file_name, "app.log");
  EXPECT_EQ(from({{"log.rotate_when", ""}}).rotate_when, "size");
  EXPECT_EQ(from({{"log.rotate_when", "daily"}}).rotate_when, "daily");
  LogConfig off = from({{"log.console_enabled", " off"}, {"log.file_enabled", "No"}});
  EXPECT_FALSE(off.console_enabled);
  EXPECT_FALSE(off.file_enabled);
  EXPECT_TRUE(from({{"log.console_enabled", "maybe"}}).console_enabled);
}

}  // namespace
}  // namespace zolk::log

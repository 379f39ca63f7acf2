// The byte forms of a log entry: timestamps, the quoted message, the text line and the JSON
// line, checked against fixed times.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/logger.h"

namespace zolk::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Shows as "1000.042Z": whole seconds since the epoch, a dot, three digits of milliseconds, then
// Z.
const TimePoint k1000s42ms = TimePoint(seconds(1000) + milliseconds(42));

TEST(LineFormat, TextAndJsonLinesOfALifecycleEntry) {
  // The entry's fields in order are time, level, target and message.
  LogEntry e{k1000s42ms, LogLevel::Info, "ZOLK.Lifecycle", "kind=Startup module=- phase=-"};
  // The text line is the timestamp, "[LEVEL]", the target, "event=" plus the target, " - ", the
  // quoted message, and a ctx block repeating the event.
  EXPECT_EQ(text_line(e),
            "1000.042Z [INFO] ZOLK.Lifecycle event=ZOLK.Lifecycle - \"kind=Startup module=- phase=-\" "
            "ctx={ event=\"ZOLK.Lifecycle\" }");
  // JSON keys come out in alphabetical order. "message" holds the quoted form, so its quotes are
  // escaped a second time by JSON.
  EXPECT_EQ(json_line(e),
            R"({"event":"ZOLK.Lifecycle","level":"INFO","message":"\"kind=Startup module=- phase=-\"",)"
            R"("target":"ZOLK.Lifecycle","timestamp":"1000.042Z"})");
  // ordered_json keeps keys in the order they appear in the text, so this loop reads the order in
  // which json_line wrote them.
  auto parsed = nlohmann::ordered_json::parse(json_line(e));
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "level", "message", "target", "timestamp"}));
}

TEST(LineFormat, LevelLabels) {
  const std::vector<std::pair<LogLevel, std::string>> cases = {
      {LogLevel::Debug, "DEBUG"}, {LogLevel::Info, "INFO"}, {LogLevel::Warn, "WARN"}, {LogLevel::Error, "ERROR"}};
  for (const auto& [level, label] : cases) {
    LogEntry e{k1000s42ms, level, "t", "m"};
    EXPECT_EQ(text_line(e), "1000.042Z [" + label + "] t event=t - \"m\" ctx={ event=\"t\" }");
    EXPECT_EQ(nlohmann::json::parse(json_line(e))["level"], label);
  }
}

// Milliseconds are cut, not rounded, so 999 ms plus 999 µs still gives ".999". Any time before the
// epoch, even by 1 ms, prints as "0.000Z".
TEST(LineFormat, Timestamps) {
  const std::vector<std::pair<TimePoint, std::string>> cases = {
      {k1000s42ms, "1000.042Z"},
      {TimePoint(), "0.000Z"},
      {TimePoint(seconds(1) + milliseconds(5)), "1.005Z"},
      {TimePoint(seconds(1700000000) + milliseconds(999) + std::chrono::microseconds(999)), "1700000000.999Z"},
      {TimePoint(seconds(-5)), "0.000Z"},  // a clock before the epoch
      {TimePoint(milliseconds(-1)), "0.000Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(format_timestamp(time), text);
}

TEST(LineFormat, QuotedMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\nc", R"("a\"b\nc")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tcr\rnul" + std::string(1, '\0'), R"("tab\tcr\rnul\0")"},
      {"it's", R"("it's")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\u00e9 \u2603 \U0001F600", "\"caf\u00e9 \u2603 \U0001F600\""},
      {"e\u0301", R"("e\u{301}")"},    // a combining mark would join the character before it
      {"a\u200bb", R"("a\u{200b}b")"},  // invisible formatting
      {"", R"("")"},
  };
  for (const auto& [message, quoted] : cases) {
    EXPECT_EQ(quote_message(message), quoted);
    LogEntry e{k1000s42ms, LogLevel::Info, "t", message};
    EXPECT_EQ(text_line(e), "1000.042Z [INFO] t event=t - " + quoted + " ctx={ event=\"t\" }");
    // Parsing undoes only the JSON layer, leaving exactly what quote_message produced.
    EXPECT_EQ(nlohmann::json::parse(json_line(e))["message"], quoted);  // escaped once more, read back
  }
  LogEntry edge{k1000s42ms, LogLevel::Info, "t", "a\"b\nc"};
  // In the raw JSON each quote and backslash that quote_message added is escaped once more, so \"
  // turns into \\\".
  EXPECT_NE(json_line(edge).find(R"("message":"\"a\\\"b\\nc\"")"), std::string::npos);
}

// The text line writes the target raw in both places and escapes it only inside ctx's quoted
// event. The JSON line escapes it in both fields.
TEST(LineFormat, TargetsAreWrittenAsGivenAndEscapedInJson) {
  LogEntry e{k1000s42ms, LogLevel::Warn, "a\"b", "m"};
  EXPECT_EQ(text_line(e), "1000.042Z [WARN] a\"b event=a\"b - \"m\" ctx={ event=\"a\\\"b\" }");
  auto j = nlohmann::json::parse(json_line(e));
  EXPECT_EQ(j["target"], "a\"b");
  EXPECT_EQ(j["event"], "a\"b");
}

}  // namespace
}  // namespace zolk::log

// Timestamps, quoted messages and the two line forms of a log entry.
#include <charconv>

#include "core/error.h"

#include "log/logger.h"
#include "platform/json_text.h"

namespace zolk {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, ms / 1000).ptr;
  int frac = int(ms % 1000);
  *end++ = '.';
  *end++ = char('0' + frac / 100);
  *end++ = char('0' + frac / 10 % 10);
  *end++ = char('0' + frac % 10);
  *end++ = 'Z';
  return std::string(buf, end);
}

std::string quote_message(std::string_view message) { return debug_quote(message); }

std::string text_line(const LogEntry& e) {
  // "{timestamp} [{LEVEL}] {target} event={event} - {quoted}" and the context part, which
  // lists every field but level, target, message and timestamp: here only "event".
  std::string line = format_timestamp(e.time);
  line += " [";
  line += log_level_label(e.level);
  line += "] ";
  line += e.target;
  line += " event=";
  line += e.target;
  line += " - ";
  line += quote_message(e.message);
  line += " ctx={ event=";
  json_text::append_string(line, e.target);
  line += " }";
  return line;
}

std::string json_line(const LogEntry& e) {
  std::string line = "{\"event\":";
  json_text::append_string(line, e.target);
  line += ",\"level\":";
  json_text::append_string(line, log_level_label(e.level));
  line += ",\"message\":";
  json_text::append_string(line, quote_message(e.message));
  line += ",\"target\":";
  json_text::append_string(line, e.target);
  line += ",\"timestamp\":";
  json_text::append_string(line, format_timestamp(e.time));
  line += '}';
  return line;
}

}  // namespace zolk

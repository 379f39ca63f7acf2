// Timestamps, quoted messages and the two line forms of a log entry. The writer appends each
// line straight into its batch text; the string-returning forms are for callers that want
// one line.
#include <charconv>

#include "core/error.h"

#include "log/logger.h"
#include "platform/json_text.h"

namespace zolk::log {

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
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
  out.append(buf, end);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

std::string quote_message(std::string_view message) { return debug_quote(message); }

void append_text_line(std::string& out, const LogEntry& e) {
  // "{timestamp} [{LEVEL}] {target} event={event} - {quoted}" and the context part, which
  // lists every field but level, target, message and timestamp: here only "event".
  append_timestamp(out, e.time);
  out += " [";
  out += log_level_label(e.level);
  out += "] ";
  out += e.target;
  out += " event=";
  out += e.target;
  out += " - ";
  append_debug_quote(out, e.message);
  out += " ctx={ event=";
  platform::append_json_string(out, e.target);
  out += " }";
}

void append_json_line(std::string& out, const LogEntry& e, std::string& scratch) {
  out += "{\"event\":";
  platform::append_json_string(out, e.target);
  out += ",\"level\":";
  platform::append_json_string(out, log_level_label(e.level));
  out += ",\"message\":";
  scratch.clear();
  append_debug_quote(scratch, e.message);
  platform::append_json_string(out, scratch);
  out += ",\"target\":";
  platform::append_json_string(out, e.target);
  out += ",\"timestamp\":\"";
  append_timestamp(out, e.time);  // digits, a point and Z: nothing to escape
  out += "\"}";
}

std::string text_line(const LogEntry& e) {
  std::string line;
  append_text_line(line, e);
  return line;
}

std::string json_line(const LogEntry& e) {
  std::string line, scratch;
  append_json_line(line, e, scratch);
  return line;
}

}  // namespace zolk::log

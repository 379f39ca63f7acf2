// Making a message and writing its JSON form. The reader lives in message_reader.cpp.
// Covered by tests/native/queue/message_json_test.cpp.
#include "queue/message.h"

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/random.h"
#include "platform/text.h"

namespace zolk::queue {

MessageTime MessageTime::now() {
  uint64_t nanos = platform::unix_nanos();
  return {static_cast<int64_t>(nanos / 1'000'000'000), static_cast<uint32_t>(nanos % 1'000'000'000)};
}

QueueMessage QueueMessage::create(std::vector<uint8_t> payload) {
  QueueMessage m;
  m.id = platform::uuid_v4();
  m.payload = std::move(payload);
  m.timestamp = MessageTime::now();
  return m;
}

namespace {

// Texts go out as their bytes; one that is not UTF-8 would make JSON no reader accepts, and
// the message would be lost at the far end, so it is refused here instead.
bool check_text(std::string_view what, std::string_view text, std::string& error) {
  std::optional<size_t> bad = platform::invalid_utf8_at(text);
  if (!bad) return true;
  error = std::string(what) + " is not UTF-8 text: " + platform::invalid_utf8_message(text, *bad);
  return false;
}

std::string_view bytes_of(const std::vector<uint8_t>& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Room for the whole text: the member names and punctuation take 116 bytes, the four numbers
// at most 49.
size_t json_size(const QueueMessage& m) {
  size_t n = 165 + platform::json_string_size(m.id) + platform::json_byte_array_size(bytes_of(m.payload));
  for (const auto& [name, value] : m.headers)
    n += platform::json_string_size(name) + platform::json_string_size(value) + 2;
  return n;
}

}  // namespace

Result<std::string> to_json(const QueueMessage& m) {
  if (m.timestamp.secs < 0) return Error::serde("time must be later than the Unix epoch");
  std::string error;
  if (!check_text("message id", m.id, error)) return Error::serde(std::move(error));
  for (const auto& [name, value] : m.headers)
    if (!check_text("header name", name, error) || !check_text("header value", value, error))
      return Error::serde(std::move(error));

  std::string out;
  out.reserve(json_size(m));
  out += "{\"id\":";
  platform::append_json_string(out, m.id);
  out += ",\"payload\":";
  platform::append_json_byte_array(out, bytes_of(m.payload));
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : m.headers) {
    if (!first) out.push_back(',');
    first = false;
    platform::append_json_string(out, name);
    out.push_back(':');
    platform::append_json_string(out, value);
  }
  out += "},\"timestamp\":{\"secs_since_epoch\":";
  platform::append_json_unsigned(out, static_cast<uint64_t>(m.timestamp.secs));
  out += ",\"nanos_since_epoch\":";
  platform::append_json_unsigned(out, m.timestamp.nanos);
  out += "},\"retry_count\":";
  platform::append_json_unsigned(out, m.retry_count);
  out += ",\"max_retries\":";
  platform::append_json_unsigned(out, m.max_retries);
  out.push_back('}');
  return out;
}

}  // namespace zolk::queue

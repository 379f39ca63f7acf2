// The manager's value encoding: JSON string literals written and read, with a fast path for
// plain ASCII text. Covered by tests/native/cache/manager_test.cpp.
#include "cache/value_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace zolk::cache {
namespace {

// True for text that needs nothing but its two quotes to be a JSON string: no quote,
// reverse solidus or control byte; bytes past ASCII are left to the UTF-8 check. Eight bytes
// at a time, as every get and set passes its whole value through here.
bool plain_json_text(std::string_view s, bool& ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto has_byte_below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  uint64_t high_bits = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (has_byte_below(x, 0x20) | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')))
      return false;
    high_bits |= x & kHighs;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    high_bits |= c & 0x80;
  }
  ascii = high_bits == 0;
  return true;
}

const char* json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

}  // namespace

Status encode_value(std::string_view value, std::string& out, bool* plain_ascii) {
  bool ascii = true;
  const bool plain = plain_json_text(value, ascii);
  if (plain_ascii) *plain_ascii = plain && ascii;
  if (!ascii || !plain) {
    if (auto bad = platform::invalid_utf8_at(value))
      return Error::other("Serialization error: " + platform::invalid_utf8_message(value, *bad));
  }
  out.clear();
  if (plain) {
    out.reserve(value.size() + 2);
    out += '"';
    out += value;
    out += '"';
  } else {
    platform::append_json_string(out, value);
  }
  return {};
}

Result<std::string_view> decode_value(std::string& text) {
  bool ascii = true;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
    if (plain_json_text(inner, ascii) && (ascii || platform::is_valid_utf8(inner))) return inner;
  }
  std::string error;
  std::optional<nlohmann::json> doc = platform::parse_json(text, error);
  if (!doc) return Error::other("Deserialization error: " + error);
  if (!doc->is_string())
    return Error::other(
        fmt::format("Deserialization error: invalid type: {}, expected a string", json_type_name(*doc)));
  text = doc->get<std::string>();
  return std::string_view(text);
}

}  // namespace zolk::cache

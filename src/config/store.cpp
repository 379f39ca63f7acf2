// Config: the flat store and its typed getters.
#include "config/config.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace zolk::config {

// Returns a pointer into the store rather than a copy, so callers such as the Python get can read
// without allocating; null when the key is absent.
const std::string* Config::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> Config::get(std::string_view key) const {
  if (const std::string* v = find(key)) return *v;
  return std::nullopt;
}

// Trims first, then lowers ASCII letters: "  Yes " becomes "yes" and gives true, while "2" or "y"
// match neither list and give nothing.
std::optional<bool> Config::get_bool(std::string_view key) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  std::string t = platform::ascii_lower(platform::trim_unicode_space(*v));
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return std::nullopt;
}

// Only trimming happens here; the strict reading is parse_u64's, so " 42\n" reads as 42.
std::optional<uint64_t> Config::get_u64(std::string_view key) const {
  const std::string* v = find(key);
  return v ? platform::parse_u64(platform::trim_unicode_space(*v)) : std::nullopt;
}

std::optional<float> Config::get_f32(std::string_view key) const {
  const std::string* v = find(key);
  return v ? platform::parse_f32(platform::trim_unicode_space(*v)) : std::nullopt;
}

std::optional<double> Config::get_f64(std::string_view key) const {
  const std::string* v = find(key);
  return v ? platform::parse_f64(platform::trim_unicode_space(*v)) : std::nullopt;
}

}  // namespace zolk::config

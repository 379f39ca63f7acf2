// Internal to src/config: turning one source into flat (key, value) entries. Each reader parses
// its whole input before writing anything, so an input that fails to parse adds no entry.
// Entries are appended in visiting order; a later entry for the same key wins.
// Covered by tests/native/config/sources_test.cpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolk::config::sources {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Documents nested deeper than this are treated as unparsable (every walk recurses).
inline constexpr int kMaxDepth = 128;

// False when the text does not parse; `out` is then unchanged.
bool flatten_json(std::string_view text, Entries& out);
bool flatten_toml(std::string_view text, Entries& out);
bool flatten_yaml(std::string_view text, Entries& out);  // every document, in order

// "ZOLK_DATABASE__HOST" -> "database.host"; the empty text for names that are not ours.
std::string env_key(std::string_view name);

// The key of a member `name` under `prefix`: the name alone at the empty prefix.
inline std::string member_key(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
}
// The key of list item `i`: always prefix + "." + i, so a top-level list gives ".0", ".1".
inline std::string item_key(const std::string& prefix, size_t i) { return prefix + "." + std::to_string(i); }

}  // namespace zolk::config::sources

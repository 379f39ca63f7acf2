// Internal to src/config: turning one source into flat (key, value) entries. Each reader parses
// and flattens its whole input before writing anything, so an input that fails to parse (or
// flattens past kMaxFlatBytes) adds no entry.
// Entries are appended in visiting order; a later entry for the same key wins.
// Covered by tests/native/config/sources_test.cpp.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolk::config::sources {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Documents nested deeper than this are treated as unparsable (every walk recurses).
inline constexpr int kMaxDepth = 128;

// What one file may produce, key and value texts together. Every item of a list repeats its
// parent's key, so a 100 KB file with a long key over a long list would flatten into gigabytes;
// a file past this bound is treated as one that does not parse.
inline constexpr size_t kMaxFlatBytes = size_t(64) << 20;

// The largest configuration file read; a larger one is skipped unparsed, as one that does not
// parse. Parsing costs up to ~120 times a file's size in memory (a YAML list of one-digit items
// measured ~480 MB at 4 MiB, JSON and TOML less), so the worst file under this loads well within 1 GB.
inline constexpr size_t kMaxFileBytes = size_t(4) << 20;
// The most one load reads from all its files together: what the files give is held until the
// load ends, so eight files each under kMaxFileBytes took 2.8 GB. A file that would take the
// total past this is skipped unread, as one past kMaxFileBytes is. The costliest shape at this
// bound, YAML lists of one-digit items under 22-character keys, measured ~860 MB (~1.14 GB at
// 8 MiB).
inline constexpr size_t kMaxTotalFileBytes = size_t(6) << 20;

// One file's entries, counted against kMaxFlatBytes.
class BoundedEntries {
 public:
  // False once the file has produced more than the bound; the walk should stop there.
  bool add(std::string key, std::string value) {
    bytes_ += key.size() + value.size();
    if (bytes_ > kMaxFlatBytes) return false;
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  // Moves the entries to the end of `out`.
  void move_to(Entries& out) {
    out.insert(out.end(), std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    entries_.clear();
  }

 private:
  Entries entries_;
  size_t bytes_ = 0;
};

// False when the text does not parse or flattens past kMaxFlatBytes; `out` is then unchanged.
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

// The pattern dialect on RE2: class translation and the compiled-pattern cache.
#include "validation/pattern.h"

#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

namespace zolk::validation {
namespace {

// Unicode White_Space, and word characters as letters, marks, decimal digits, connector
// punctuation and the two joiners (RE2 has no \p{Alphabetic}; letters and marks cover it
// but for a few symbols).
constexpr std::string_view kSpaceItems =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

// A class escape inside or outside brackets. A negated class inside brackets cannot be
// written as a union of items, so there it keeps RE2's ASCII meaning.
void append_class(std::string& out, char escape, bool in_brackets) {
  switch (escape) {
    case 'd': out += "\\p{Nd}"; return;
    case 'D': out += "\\P{Nd}"; return;
    case 's':
    case 'w': {
      std::string_view items = escape == 's' ? kSpaceItems : kWordItems;
      if (in_brackets) out += items;
      else out.append("[").append(items).append("]");
      return;
    }
    case 'S':
    case 'W': {
      std::string_view items = escape == 'S' ? kSpaceItems : kWordItems;
      if (in_brackets) out.append("\\").push_back(escape);
      else out.append("[^").append(items).append("]");
      return;
    }
  }
}

constexpr size_t kCacheLimit = 512;

struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled;
};

PatternCache& cache() {
  static auto* c = new PatternCache();  // never destroyed: patterns may be used at exit
  return *c;
}

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_brackets = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 'Q') {  // \Q...\E is literal text: copy it untouched
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == p.npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
        append_class(out, e, in_brackets);
      } else {
        out += c;
        out += e;
      }
      ++i;
      continue;
    }
    out += c;
    if (in_brackets) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:] inside brackets
        size_t end = p.find(":]", i + 2);
        if (end != p.npos) {
          out.append(p.substr(i + 1, end + 2 - (i + 1)));
          i = end + 1;
        }
      } else if (c == ']') {
        in_brackets = false;
      }
    } else if (c == '[') {
      in_brackets = true;
      // A leading ^ negates; a ] right after the opening (or after ^) is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    }
  }
  return out;
}

std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern) {
  PatternCache& c = cache();
  std::string key(pattern);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.compiled.find(key);
    if (it != c.compiled.end()) return it->second;
  }
  // Compiled outside the lock: a slow pattern does not hold up the others.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(translate_pattern(pattern), options);
  std::shared_ptr<const re2::RE2> result = re->ok() ? re : nullptr;
  std::lock_guard<std::mutex> lock(c.mu);
  // Bounded: a caller feeding endless distinct patterns starts the cache afresh.
  if (c.compiled.size() >= kCacheLimit) c.compiled.clear();
  auto [it, inserted] = c.compiled.emplace(std::move(key), result);
  return it->second;
}

bool pattern_matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace zolk::validation

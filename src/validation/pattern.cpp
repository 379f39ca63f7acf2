// The pattern dialect on RE2: class translation and the compiled-pattern cache.
#include "validation/pattern.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>
#include <unicode/uset.h>

#include "platform/pattern_budget.h"

namespace zolk::validation {
namespace {

// Unicode White_Space, and word characters as letters, marks, decimal digits, connector
// punctuation and the two joiners (RE2 has no \p{Alphabetic}; letters and marks cover it
// but for a few symbols).
constexpr std::string_view kSpaceItems =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

// The code points outside a class, as RE2 range items. Inside brackets a negated class
// cannot be written as [^...], so it is spelled out as the ranges it covers.
std::string complement_items(std::string_view items) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  std::u16string pattern = u"[";
  for (char c : items) pattern += char16_t(c);  // the item texts are ASCII; ICU reads \x{..} too
  pattern += u"]";
  // Options 0: the blank in the space items is a member, not layout.
  USet* set = uset_openPatternOptions(reinterpret_cast<const UChar*>(pattern.data()), int32_t(pattern.size()), 0,
                                      &status);
  if (U_FAILURE(status)) return out;
  uset_complement(set);
  uset_removeRange(set, 0xD800, 0xDFFF);  // never in UTF-8 text
  char item[32];
  for (int32_t i = 0, n = uset_getItemCount(set); i < n; ++i) {
    UChar32 first = 0, last = 0;
    status = U_ZERO_ERROR;
    uset_getItem(set, i, &first, &last, nullptr, 0, &status);
    std::snprintf(item, sizeof item, "\\x{%X}-\\x{%X}", unsigned(first), unsigned(last));
    out += item;
  }
  uset_close(set);
  return out;
}

// A class escape inside or outside brackets.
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
      if (in_brackets) {
        static const std::string not_space = complement_items(kSpaceItems);
        static const std::string not_word = complement_items(kWordItems);
        const std::string& spelled = escape == 'S' ? not_space : not_word;
        if (spelled.empty()) out.append("\\").push_back(escape);  // ICU failed: RE2's ASCII class
        else out += spelled;
      } else {
        out.append("[^").append(items).append("]");
      }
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
  if (!platform::within_pattern_budget(pattern)) return nullptr;
  PatternCache& c = cache();
  std::string key(pattern);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.compiled.find(key);
    if (it != c.compiled.end()) return it->second;
  }
  // Compiled outside the lock: a slow pattern does not hold up the others.
  auto re = std::make_shared<const re2::RE2>(translate_pattern(pattern), platform::outside_pattern_options());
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

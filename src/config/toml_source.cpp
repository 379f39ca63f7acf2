// TOML configuration files through toml++: tables visited in ascending byte order of their
// keys (toml::table is a std::map), floats in plain positional form, dates and times in
// TOML's own text form.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/sources.h"
#include "platform/float_text.h"
#include "platform/number_text.h"

namespace zolk::config::sources {
namespace {

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string date_text(const toml::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int(d.year), int(d.month), int(d.day));
  return buf;
}

// Seconds fraction only when it is not zero, without trailing zeros.
std::string time_text(const toml::time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanosecond != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", unsigned(t.nanosecond));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// toml++ keeps only the offset's minutes, so "Z" and "+00:00" look alike; the source text
// of the value tells them apart.
std::string offset_text(const toml::time_offset& o, bool written_as_z) {
  if (o.minutes == 0 && written_as_z) return "Z";
  int minutes = o.minutes;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return std::string(1, sign) + two(minutes / 60) + ":" + two(minutes % 60);
}

// Past the closing quote of the string that opens at s[i] (basic, literal, or their
// multi-line forms), or the end of the text.
size_t skip_string(std::string_view s, size_t i) {
  const char q = s[i];
  const std::string_view triple = q == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
  const bool multi = s.substr(i, 3) == triple;
  size_t j = i + (multi ? 3 : 1);
  while (j < s.size()) {
    if (q == '"' && s[j] == '\\') {
      j += 2;
    } else if (multi && s.substr(j, 3) == triple) {
      j += 3;
      while (j < s.size() && s[j] == q) ++j;  // up to two quotes may end the content
      return j;
    } else if (!multi && (s[j] == q || s[j] == '\n')) {
      return s[j] == q ? j + 1 : j;
    } else {
      ++j;
    }
  }
  return s.size();
}

// The deepest node a TOML text can build, counted without parsing: parts of table headers
// and dotted keys, inline tables and arrays; strings and comments are skipped. toml++ refuses
// brackets nested past 256 but recurses over its own tree while parsing and freeing it, so a
// dotted key of some tens of thousands of parts overflows the stack before the walker's own
// limit is reached. May count one level too many; the walker makes the exact check.
size_t nesting_bound(std::string_view s) {
  struct Open {
    bool table;    // '{' (keys follow) or '[' (values follow)
    size_t depth;  // depth of the inline table or array itself
  };
  std::vector<Open> open;
  size_t header = 0, base = 0, parts = 1, value_depth = 0, bound = 0;
  bool in_key = true, key_started = false, in_header = false;
  auto start_key = [&](size_t at) {
    in_key = true;
    key_started = false;
    base = at;
    parts = 1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i = skip_string(s, i) - 1;
      key_started = true;
    } else if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
    } else if (c == '\n') {
      if (open.empty()) {
        start_key(header);
        in_header = false;
      }
    } else if (in_key) {
      if (c == '.') {
        bound = std::max(bound, base + ++parts);
      } else if (c == '[' && open.empty() && !key_started) {
        in_header = true;
        base = 0;
        parts = 1;
        if (i + 1 < s.size() && s[i + 1] == '[') {  // an array of tables: one level more
          ++i;
          parts = 2;
        }
      } else if (c == ']' && in_header) {
        header = parts;
        in_header = false;
        bound = std::max(bound, header);
      } else if (c == '=' && !in_header) {
        in_key = false;
        value_depth = base + parts;
        bound = std::max(bound, value_depth);
      } else if (c == '}' && !open.empty() && open.back().table) {
        open.pop_back();
        in_key = false;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        key_started = true;
      }
    } else if (c == '[' || c == '{') {
      open.push_back({c == '{', value_depth});
      if (c == '{') start_key(value_depth);
      else value_depth += 1;
      bound = std::max(bound, value_depth + 1);
    } else if (c == ',' && !open.empty()) {
      if (open.back().table) start_key(open.back().depth);
      else value_depth = open.back().depth + 1;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
  }
  return bound;
}

class Walker {
 public:
  Walker(std::string_view text, BoundedEntries& out) : text_(text), out_(out) {}

  bool walk(const toml::node& node, const std::string& prefix, int depth) {
    if (depth > kMaxDepth) return false;
    if (const toml::table* t = node.as_table()) {
      for (const auto& [key, value] : *t)
        if (!walk(value, member_key(prefix, key.str()), depth + 1)) return false;
    } else if (const toml::array* a = node.as_array()) {
      for (size_t i = 0; i < a->size(); ++i)
        if (!walk((*a)[i], item_key(prefix, i), depth + 1)) return false;
    } else if (auto s = node.as_string()) {
      return out_.add(prefix, s->get());
    } else if (auto i = node.as_integer()) {
      return out_.add(prefix, std::to_string(i->get()));
    } else if (auto f = node.as_floating_point()) {
      return out_.add(prefix, platform::plain_decimal(f->get()));
    } else if (auto b = node.as_boolean()) {
      return out_.add(prefix, b->get() ? "true" : "false");
    } else if (auto d = node.as_date()) {
      return out_.add(prefix, date_text(d->get()));
    } else if (auto t = node.as_time()) {
      return out_.add(prefix, time_text(t->get()));
    } else if (auto dt = node.as_date_time()) {
      const toml::date_time& v = dt->get();
      std::string s = date_text(v.date) + "T" + time_text(v.time);
      if (v.offset) s += offset_text(*v.offset, ends_with_z(node.source()));
      return out_.add(prefix, std::move(s));
    }
    return true;
  }

 private:
  // Whether the value's source text ends in 'Z' or 'z' (the region ends one past the value).
  bool ends_with_z(const toml::source_region& r) const {
    size_t line = 1, pos = 0;
    while (line < r.end.line && pos < text_.size()) {
      size_t nl = text_.find('\n', pos);
      if (nl == std::string_view::npos) return false;
      pos = nl + 1;
      ++line;
    }
    // Columns count code points; date-times are ASCII, but text before them on the line may
    // not be, so step by code points.
    size_t col = 1;
    size_t last = std::string_view::npos;
    while (col < r.end.column && pos < text_.size()) {
      last = pos;
      ++pos;
      while (pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) ++pos;
      ++col;
    }
    return last != std::string_view::npos && (text_[last] == 'Z' || text_[last] == 'z');
  }

  std::string_view text_;
  BoundedEntries& out_;
};

}  // namespace

bool flatten_toml(std::string_view text, Entries& out) {
  if (nesting_bound(text) > 2 * size_t(kMaxDepth)) return false;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return false;
  }
  BoundedEntries entries;
  if (!Walker(text, entries).walk(doc, std::string(), 0)) return false;
  entries.move_to(out);
  return true;
}

}  // namespace zolk::config::sources

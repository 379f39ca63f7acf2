// Display and debug texts of Error, driven by one table of kinds, and the conversions from
// platform failures. Covered by tests/native/core/error_test.cpp.
#include "core/error.h"

#include <array>
#include <cstdio>

#include <unicode/uchar.h>

#include "core/lock.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace zolk {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view display;  // "{}" placeholders filled with the fields in order
  std::vector<std::string_view> fields;  // empty: one unnamed text
};

// Made as the library loads and never destroyed: made later, its one-time guard and the
// destructor it registers with the exit handlers would take locks that a child forked while
// another thread held them (the exit's, say) finds taken for good.
const std::array<KindInfo, kErrorKindCount>& kinds() {
  static const auto& table = *new std::array<KindInfo, kErrorKindCount>{{
      {"Io", "IO error: {}", {}},
      {"Serde", "Serialization error: {}", {}},
      {"Config", "Configuration error: {}", {}},
      {"Hook", "Hook error: {}", {}},
      {"Prometheus", "Prometheus error: {}", {}},
      {"ServiceMesh", "Service mesh error: {}", {}},
      {"InvalidState", "Invalid state: {}", {}},
      {"InvalidInput", "Invalid input: {}", {}},
      {"SecurityViolation", "Security violation: {}", {}},
      {"DeviceNotFound", "Device not found: {}", {"device_id"}},
      {"DeviceAllocationFailed", "Device allocation failed for {}: {}", {"device_id", "reason"}},
      {"AllocationNotFound", "Allocation not found: {}", {"allocation_id"}},
      {"ModuleNotFound", "Module not found: {}", {"module_name"}},
      {"ModuleInitFailed", "Module initialization failed for {}: {}", {"module_name", "reason"}},
      {"ModuleStartFailed", "Module start failed for {}: {}", {"module_name", "reason"}},
      {"ModuleShutdownFailed", "Module shutdown failed for {}: {}", {"module_name", "reason"}},
      {"CircularDependency", "Circular dependency detected: {}", {"modules"}},
      {"MissingDependency", "Module {} depends on missing module: {}", {"module_name", "dependency"}},
      {"Other", "{}", {}},
      {"ExternalError", "External error: {}", {}},
      {"PoolError", "Pool error: {}", {}},
      {"DeviceError", "Device error: {}", {}},
      {"RedisError", "Redis error: {}", {}},
      {"HttpClientError", "HTTP client error: {}", {}},
      {"TomlError", "TOML error: {}", {}},
      {"YamlError", "YAML error: {}", {}},
      {"Queue", "Queue error: {}", {}},
      {"FrameError", "Frame error: {}", {}},
  }};
  return table;
}

[[maybe_unused]] const auto& g_kinds_made_at_load = kinds();

const KindInfo& info(ErrorKind kind) { return kinds()[static_cast<size_t>(kind)]; }

std::string join_modules(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
}

// Characters written as \u{..}: the non-printable ones (controls, format characters,
// surrogates, private-use and unassigned code points, separators other than the plain
// blank) and the grapheme extenders, which would otherwise attach to the quote or escape
// before them.
bool needs_unicode_escape(uint32_t cp) {
  if (cp > 0x10FFFF) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return cp != ' ';
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

// Printable ASCII other than the quote and the backslash: bytes that stand as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7F; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

}  // namespace

void append_debug_quote(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the plain bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    if (kPlainByte[static_cast<unsigned char>(text[i])]) {  // copied in runs
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    size_t start = i;
    uint32_t cp = next_code_point(text, i);
    run = i;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

std::string Error::display() const {
  const KindInfo& k = info(kind_);
  if (kind_ == ErrorKind::CircularDependency) {
    return std::string(k.display.substr(0, k.display.size() - 2)) + join_modules(fields_, " -> ");
  }
  std::string out;
  size_t field = 0;
  for (size_t i = 0; i < k.display.size(); ++i) {
    if (k.display.compare(i, 2, "{}") == 0) {
      if (field < fields_.size()) out += fields_[field++];
      ++i;
    } else {
      out += k.display[i];
    }
  }
  return out;
}

std::string Error::debug() const {
  const KindInfo& k = info(kind_);
  std::string out(k.name);
  if (k.fields.empty()) {
    out += '(' + debug_quote(fields_.empty() ? std::string() : fields_.front()) + ')';
    return out;
  }
  out += " { ";
  if (kind_ == ErrorKind::CircularDependency) {
    out += "modules: ";
    append_quoted_list(out, fields_);
  } else {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      if (i) out += ", ";
      out += k.fields[i];
      out += ": ";
      out += debug_quote(i < fields_.size() ? fields_[i] : std::string());
    }
  }
  out += " }";
  return out;
}

std::string_view Error::kind_name(ErrorKind kind) { return info(kind).name; }
bool Error::has_named_fields(ErrorKind kind) { return !info(kind).fields.empty(); }
const std::vector<std::string_view>& Error::field_names(ErrorKind kind) { return info(kind).fields; }

Error Error::io(const std::error_code& ec) {
  return io(os_error_text(ec));
}

Error Error::io(std::string_view description) {
  return {ErrorKind::Io, "I/O operation failed: " + std::string(description)};
}

Error Error::from_lock(const LockError& e) {
  return {ErrorKind::InvalidState, "Lock error: " + e.display()};
}

}  // namespace zolk

// Small text helpers shared by the subsystems: UTF-8 validity, Unicode white-space trimming
// and ASCII case mapping. Covered by tests/native/platform/text_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolk {

// The index of the first byte that breaks UTF-8 (the lead byte of a cut-off sequence), or
// nothing for well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF, as in
// Python's own decoder.
std::optional<size_t> invalid_utf8_at(std::string_view text);
inline bool is_valid_utf8(std::string_view s) { return !invalid_utf8_at(s); }
// "invalid UTF-8 byte at index {}: 0x{:02X}" for an index invalid_utf8_at gave.
std::string invalid_utf8_message(std::string_view text, size_t index);

// `s` without leading and trailing characters of the Unicode White_Space property.
// Expects valid UTF-8; stray bytes count as non-space.
std::string_view trim_unicode_space(std::string_view s);

// Only the letters A-Z / a-z change; every other byte stays as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zolk

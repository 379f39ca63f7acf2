// Small text helpers shared by the subsystems: UTF-8 validity, Unicode white-space trimming
// and ASCII case mapping. Covered by tests/native/platform/text_test.cpp.
#pragma once

#include <string>
#include <string_view>

namespace zolk {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without leading and trailing characters of the Unicode White_Space property.
// Expects valid UTF-8; stray bytes count as non-space.
std::string_view trim_unicode_space(std::string_view s);

// Only the letters A-Z / a-z change; every other byte stays as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zolk

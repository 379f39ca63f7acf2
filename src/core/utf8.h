// Decoding UTF-8 one code point at a time, for the error texts of the ground layer and the
// text helpers of the platform layer (platform/text.h) alike.
// Covered by tests/native/platform/text_test.cpp and tests/native/core/error_test.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace zolk {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there:
// no overlong forms, surrogates or values past U+10FFFF.
size_t utf8_sequence_length(std::string_view s, size_t i);

// The code point of the well-formed sequence of `len` bytes at s[i].
char32_t utf8_decode(std::string_view s, size_t i, size_t len);

// The code point of the well-formed UTF-8 sequence at s[i], moving `i` past it. A byte that
// starts no well-formed sequence comes back as its own value and `i` moves by one, so that
// a caller showing text drops nothing.
char32_t next_code_point(std::string_view s, size_t& i);

}  // namespace zolk

// UTF-8 decoding, one code point at a time. Covered by tests/native/platform/text_test.cpp.
#include "core/utf8.h"

#include <cstdint>

namespace zolk {

size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound before reading, so a sequence cut off at the end of the string gives 0
  // instead of reading past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 fall through to 0, because they could only begin overlong two-byte
  // forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char d = b(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char d = b(i + 1);
    if (c == 0xF0 && d < 0x90) return 0;  // overlong
    if (c == 0xF4 && d > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Trusts `len`: any value other than 1, 2 or 3 is decoded as four bytes. Example: bytes C3 A9 give
// ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
char32_t utf8_decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

char32_t next_code_point(std::string_view s, size_t& i) {
  size_t len = utf8_sequence_length(s, i);
  // `i` must be below s.size(), because s[i] is read without a bounds check both here and in
  // utf8_sequence_length.
  if (len == 0) return static_cast<unsigned char>(s[i++]);
  char32_t c = utf8_decode(s, i, len);
  i += len;
  return c;
}

}  // namespace zolk

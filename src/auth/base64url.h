// Base64url without padding (RFC 4648, section 5), the encoding of every token part.
// Decoding is strict: no padding, nothing outside the alphabet, no non-zero unused bits, so
// each byte string has exactly one accepted text. Covered by tests/native/auth/base64url_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolk::auth {

size_t base64url_size(size_t byte_count);
// Writes the base64url text of `bytes` (base64url_size(bytes.size()) characters) at `out`;
// returns the end of what it wrote.
char* write_base64url(std::string_view bytes, char* out);
void append_base64url(std::string& out, std::string_view bytes);

// The most bytes a text of `text_size` characters decodes to.
inline size_t base64url_decoded_size(size_t text_size) { return text_size / 4 * 3 + (text_size % 4 * 3) / 4; }
// Decodes `text` into `out`, which has room for base64url_decoded_size(text.size()) bytes;
// the number of bytes written, or nothing when `text` is not the canonical encoding of any
// byte string.
std::optional<size_t> decode_base64url_into(std::string_view text, char* out);
// The same into a new string.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace zolk::auth

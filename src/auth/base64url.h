// Base64url without padding (RFC 4648, section 5), the encoding of every token part.
// Decoding is strict: no padding, nothing outside the alphabet, no non-zero unused bits, so
// each byte string has exactly one accepted text. Covered by tests/native/auth/base64url_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolk::auth {

void append_base64url(std::string& out, std::string_view bytes);
size_t base64url_size(size_t byte_count);

// The bytes, or nothing when `text` is not the canonical encoding of any byte string.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace zolk::auth

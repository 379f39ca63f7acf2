// Small text helpers shared by the subsystems: UTF-8 validity and decoding, Unicode white
// space, code-point counts, ASCII case mapping, and URLs and outside input made fit for
// messages. Covered by tests/native/platform/text_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace zolk::platform {

// The index of the first byte that breaks UTF-8 (the lead byte of a cut-off sequence), or
// nothing for well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF, as in
// Python's own decoder.
std::optional<size_t> invalid_utf8_at(std::string_view text);
inline bool is_valid_utf8(std::string_view s) { return !invalid_utf8_at(s); }
// "invalid UTF-8 byte at index {}: 0x{:02X}" for an index invalid_utf8_at gave.
std::string invalid_utf8_message(std::string_view text, size_t index);

// The code point at s[i], moving `i` past it (core/utf8.h).
using zolk::next_code_point;

// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The number of code points in valid UTF-8 (the bytes that are not continuation bytes).
size_t code_point_count(std::string_view text);

// `s` without leading and trailing characters of the Unicode White_Space property.
// Expects valid UTF-8; stray bytes count as non-space.
std::string_view trim_unicode_space(std::string_view s);

// Only the letters A-Z / a-z change; every other byte stays as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// `url` made fit for messages. When it holds an '@', everything from the end of its leading
// "scheme://" (or from its start, lacking one: a "word:" alone may be a key as the user name)
// up to the last '@' goes, whatever it holds, so that no password shows, not even one with a
// raw '/', '#', '?', '@' or "://" in it, nor one in a text whose only "://" stands in its
// query. A parameter whose name says it holds a secret ("password", "access_token",
// "api_key", "sig", "code_verifier", ...) keeps its name and "=", and everything after it
// becomes "***" (its value may hold a raw '&'): one in the query or fragment, and one after a
// ';' or '&' anywhere (a path parameter such as ";jsessionid=", a query whose '?' was left
// out). A secret's value before the last '@' leaves only "scheme://***". Works on the raw
// text, since the messages that name a URL are mostly about texts that do not parse. The one
// redaction for every kind of address (HTTP, Redis, AMQP, health checks, a host name given
// as text); it may take away more than the secrets, never less.
std::string redact_url(std::string_view url);

// `message` from another library, which may quote an address it was given (curl's
// "Unsupported proxy syntax in '...'" for a proxy from the environment), with each address
// shown as redact_url shows it: a piece between quotes (from a quote that does not stand
// inside a word, as in "can't", to the last quote of its kind, since a password may hold one), and
// from a "scheme://" that starts a word to the message's end. What the message says around
// them stays.
std::string redact_urls_in(std::string_view message);

// Bytes a message may quote of outside input (a value a reader refused, a token it stopped at).
inline constexpr size_t kExcerptBytes = 64;

// At most `max_bytes` of `input`, cut before a UTF-8 sequence that would not fit, with "..."
// after it when something was cut; `input` itself when it fits. A caller quoting a text meant
// to be read whole (a server's error reply) passes a larger bound.
std::string excerpt(std::string_view input, size_t max_bytes = kExcerptBytes);

}  // namespace zolk::platform

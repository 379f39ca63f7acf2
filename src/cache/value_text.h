// How the cache manager writes a value into a backend and reads it back: a text value is
// stored as one JSON string literal (hello as "hello", with the JSON escapes), whichever
// backend holds it. The one place for this encoding and its read rule; the backends store and
// hand back texts without looking at them (Cache::get_stored). Covered by
// tests/native/cache/manager_test.cpp and tests/native/cache/cache_contract_test.cpp.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolk::cache {

// The value as a JSON string literal into `out`. `plain_ascii`, when given, tells whether the
// value was ASCII text that needed nothing but its two quotes. Other "Serialization error:
// {}" for text that is not UTF-8.
Status encode_value(std::string_view value, std::string& out, bool* plain_ascii = nullptr);

// The text of a stored JSON string literal, decoded in place; the view points into `stored`.
// Exactly one JSON document with optional whitespace around it; anything but a JSON string
// gives Other "Deserialization error: {}" with the JSON reader's complaint.
Result<std::string_view> decode_value(std::string& stored);

}  // namespace zolk::cache

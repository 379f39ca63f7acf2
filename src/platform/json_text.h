// Compact JSON text written by hand, for the fixed byte forms of our own records (frames,
// receipts, replies): strings with minimal escaping, unsigned decimals, byte arrays, and
// the sizes of those texts computed without writing them. Reading JSON is nlohmann's job.
// Covered by tests/native/platform/json_text_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::platform {

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r
// for those controls, \u00xx (lower-case hex) for the other bytes below 0x20, every other
// byte as it stands. The caller checks UTF-8 first (see platform/text.h); this only escapes.
void append_json_string(std::string& out, std::string_view text);

// The length of what append_string writes, quotes included.
size_t json_string_size(std::string_view text);

void append_json_unsigned(std::string& out, uint64_t value);
size_t json_unsigned_size(uint64_t value);

// Bytes as a JSON array of decimal numbers 0..255: "[104,105]", "[]" when empty.
void append_json_byte_array(std::string& out, std::string_view bytes);
size_t json_byte_array_size(std::string_view bytes);

}  // namespace zolk::platform

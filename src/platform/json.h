// Reading and writing JSON documents from outside text. The reader refuses nesting deeper than
// kMaxJsonDepth (every walk over a document recurses, so depth is bounded where text comes
// in) and numbers beyond the range of a double, which no writer could give back. Its
// complaints quote at most an excerpt (platform/text.h) of the text they stopped at, since
// they end up in error texts and logs.
// Covered by tests/native/config/sources_test.cpp and tests/python/test_fs.py.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolk::platform {

inline constexpr int kMaxJsonDepth = 128;

// One JSON document, or nothing with the reader's description of the failure in `error`.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string& error);

// Pretty form: two-space indentation, one member or element per line, ": " after keys, {} and
// [] for empty containers, members in ascending byte order, non-ASCII as UTF-8, no final
// newline. False with the writer's description in `error` (a string that is not UTF-8).
bool pretty_json(const nlohmann::json& value, std::string& out, std::string& error);

}  // namespace zolk::platform

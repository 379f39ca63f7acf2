// Reading JSON texts for the schema validator: kinds, depth, compact text, equality.
#include "validation/json_document.h"

#include <gtest/gtest.h>

namespace zolk::validation {
namespace {

// The tests show which kind each number gets. A non-negative integer up to 2^64-1 is Unsigned. A
// negative integer that fits int64 is Signed. "-0" counts as Unsigned. Anything with a fraction
// point, or outside those ranges, becomes Float.
TEST(JsonDocument, KindsOfNumbers) {
  EXPECT_EQ(kind_of(parse_json_value("5")), JsonKind::Unsigned);
  EXPECT_EQ(kind_of(parse_json_value("-5")), JsonKind::Signed);
  EXPECT_EQ(kind_of(parse_json_value("-0")), JsonKind::Unsigned);
  EXPECT_EQ(kind_of(parse_json_value("18446744073709551615")), JsonKind::Unsigned);
  // This is one past UINT64_MAX, so it no longer fits any 64-bit integer and falls to Float rather
  // than being refused.
  EXPECT_EQ(kind_of(parse_json_value("18446744073709551616")), JsonKind::Float);
  // This is one below INT64_MIN, which is likewise read as Float.
  EXPECT_EQ(kind_of(parse_json_value("-9223372036854775809")), JsonKind::Float);
  EXPECT_EQ(kind_of(parse_json_value("1.0")), JsonKind::Float);
}

// Any text that is not exactly one JSON value reads as null, never as an error: empty input,
// trailing tokens, trailing commas, leading zeros, numbers past double range, lone surrogates, raw
// control characters in strings, keys without values, and non-JSON literals.
TEST(JsonDocument, NotJsonReadsAsNull) {
  for (const char* text : {"", " ", "1 2", "[1,]", "01", "1e400", "\"\\ud800\"", "\"a\tb\"", "{\"a\"}", "nul",
                           "[1] x", "'a'", "NaN"})
    EXPECT_TRUE(parse_json_value(text).is_null()) << text;
  // Whitespace around the value is accepted, and an escaped surrogate pair is joined into one code
  // point that compact text writes back as raw UTF-8.
  EXPECT_EQ(compact_json_text(parse_json_value(" [1, {\"a\": \"\\ud83d\\ude00\"}] ")), "[1,{\"a\":\"\U0001F600\"}]");
}

// Exactly kMaxJsonDepth nested arrays parse, and one more level reads as null, whether the
// innermost content is empty, an integer or a number that only fits Float.
TEST(JsonDocument, DepthLimitIsExact) {
  for (const char* inner : {"", "1", "18446744073709551616"}) {
    std::string ok = std::string(platform::kMaxJsonDepth, '[') + inner + std::string(platform::kMaxJsonDepth, ']');
    std::string deep = "[" + ok + "]";
    EXPECT_TRUE(parse_json_value(ok).is_array()) << inner;
    EXPECT_TRUE(parse_json_value(deep).is_null()) << inner;
  }
}

// Keys come out sorted by byte value, so "Z" sorts before "a" and the two-byte é sorts last. Of
// the repeated "b", the later value 3 replaces 1.
TEST(JsonDocument, ObjectsSortedLaterDuplicateWins) {
  EXPECT_EQ(compact_json_text(parse_json_value("{\"b\":1,\"a\":2,\"b\":3,\"\xC3\xA9\":null,\"Z\":0}")),
            "{\"Z\":0,\"a\":2,\"b\":3,\"\xC3\xA9\":null}");
  EXPECT_EQ(compact_json_text(parse_json_value("\"\\u0000\\u001f\\u007f\\/\"")), "\"\\u0000\\u001f\x7f/\"");
}

// Equality ignores object key order but keeps array order. It tells integers from floats and
// numbers from booleans, and treats -0 as 0, since both read as Unsigned.
TEST(JsonDocument, StrictEquality) {
  auto eq = [](const char* a, const char* b) { return json_equal(parse_json_value(a), parse_json_value(b)); };
  EXPECT_TRUE(eq("{\"a\":[1,null],\"b\":true}", "{\"b\":true,\"a\":[1,null]}"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("1", "true"));
  EXPECT_TRUE(eq("-0", "0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq("{\"a\":1}", "{\"a\":1,\"b\":1}"));
}

}  // namespace
}  // namespace zolk::validation

/*
 * Checks the JSON text writers against nlohmann's output: each string case is escaped by
 * append_json_string, json_string_size must predict its exact length, and nlohmann's dump must
 * give the same text. Unsigned numbers are compared with std::to_string, and byte arrays with an
 * nlohmann array of byte values.
 */
#include "platform/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zolk::platform {
namespace {

std::string as_json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonText, StringEscapesMatchTheMinimalForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},                   // DEL and the solidus stay as they are
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // non-ASCII as UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_json_string(c.in), c.out);
    EXPECT_EQ(json_string_size(c.in), c.out.size());
    // nlohmann writes the same form, so readers of either agree.
    EXPECT_EQ(nlohmann::json(c.in).dump(), c.out);
  }
}

TEST(JsonText, NumbersAndByteArrays) {
  // 9/10 and 99/100 cross digit-count boundaries; the last value is the largest uint64_t, twenty
  // digits.
  for (uint64_t v : {0ull, 9ull, 10ull, 99ull, 100ull, 18446744073709551615ull}) {
    std::string out;
    append_json_unsigned(out, v);
    EXPECT_EQ(out, std::to_string(v));
    EXPECT_EQ(json_unsigned_size(v), out.size());
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  for (std::string bytes : {std::string(), std::string("hi"), all, all.substr(5, 37), all.substr(90, 131)}) {
    // Starts non-empty to show that appending keeps what was there, hence the offsets of 1 below.
    std::string out = "x";
    append_json_byte_array(out, bytes);
    nlohmann::json expected = nlohmann::json::array();
    // The unsigned char cast keeps bytes above 127 as 128 to 255 rather than negative numbers.
    for (char b : bytes) expected.push_back(static_cast<unsigned char>(b));
    EXPECT_EQ(out.substr(1), expected.dump());  // after what was there before
    EXPECT_EQ(json_byte_array_size(bytes), out.size() - 1);
  }
}

}  // namespace
}  // namespace zolk::platform

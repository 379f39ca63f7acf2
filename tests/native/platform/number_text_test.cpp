// Number texts: the float grammar and its range rules, integers in a radix, and the plain
// positional form of floats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/number_text.h"

namespace zolk::platform {
namespace {

TEST(ParseFloat, GrammarAndRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each case pairs a text with its expected value, std::nullopt where the grammar refuses it:
  // digits may be missing on one side of the point only, an exponent needs digits, and spaces, hex
  // prefixes, commas and underscores are refused.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {".5", 0.5},       {"5.", 5.0},     {"-2.25", -2.25},  {"+1e3", 1000.0},  {"1E-2", 0.01},
      {"INF", inf},      {"-Infinity", -inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1,5", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt},  {"1e+", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt},
      {"infinit", std::nullopt}, {"--1", std::nullopt}, {"1_000", std::nullopt},
  };
  // Out of range is no error: 1e400 gives infinity with its sign, 1e-400 underflows to 0, and
  // 4.9e-324, the smallest subnormal, survives.
  for (const auto& [text, want] : cases) EXPECT_EQ(platform::parse_f64(text), want) << text;
  // Many leading zeros and a large exponent that cancel out.
  EXPECT_EQ(platform::parse_f64("0." + std::string(399, '0') + "5e400"), 5.0);
  // NaN never equals itself, so isnan checks it instead.
  EXPECT_TRUE(std::isnan(*platform::parse_f64("NaN")));
  EXPECT_EQ(platform::parse_f32("1e40"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(platform::parse_f32("0.1"), 0.1f);
  // The decimal text of float's largest value must round to it, not overflow.
  EXPECT_EQ(platform::parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
}

TEST(ParseInt, SignsRadixAndOverflow) {
  // The magnitude 9223372036854775808 fits only as the negative minimum.
  EXPECT_EQ(platform::parse_i64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(platform::parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(platform::parse_i64("+12"), 12);
  EXPECT_EQ(platform::parse_i64("-1F", 16), -31);
  EXPECT_EQ(platform::parse_i64("ff", 16), 255);
  // A digit of 8 is outside radix 8, and a lone sign holds no digits.
  EXPECT_EQ(platform::parse_i64("8", 8), std::nullopt);
  EXPECT_EQ(platform::parse_i64("-"), std::nullopt);
  EXPECT_EQ(platform::parse_u64("+"), std::nullopt);
}


}  // namespace
}  // namespace zolk::platform

// The two number layouts: shortest round-trip digits, placed without or with an exponent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/float_text.h"

namespace zolk::platform {
namespace {

struct Case {
  double value;
  const char* plain;
  const char* debug;
};

TEST(FloatText, LayoutsOfTypicalAndEdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {55.0, "55", "55.0"},
      {5.5, "5.5", "5.5"},
      {0.1, "0.1", "0.1"},
      {1.0, "1", "1.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {9.549999999999999, "9.549999999999999", "9.549999999999999"},
      {2.8000000000000003, "2.8000000000000003", "2.8000000000000003"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {-2.5e-9, "-0.0000000025", "-2.5e-9"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {1.25e21, "1250000000000000000000", "1.25e21"},
      {1e20, "100000000000000000000", "1e20"},
      // Past 2^53 the shortest digits padded with zeros, not the exact binary value.
      {1e23, "100000000000000000000000", "1e23"},
      {-1.2345678901234567e30, "-1234567890123456700000000000000", "-1.2345678901234567e30"},
      {9007199254740993.0, "9007199254740992", "9007199254740992.0"},
      {-123.456, "-123.456", "-123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_decimal(c.value), c.plain) << c.plain;
    EXPECT_EQ(debug_float(c.value), c.debug) << c.debug;
  }
  EXPECT_EQ(plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(plain_decimal(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(plain_decimal(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

TEST(FloatText, JsonLayoutIsPositionalDownTo1eMinus5) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},       {-0.0, "-0.0"},   {0.0, "0.0"},
      {1e16, "1e16"},      {1e15, "1000000000000000.0"},          {123.456, "123.456"},
      {1.5e-7, "1.5e-7"},  {1e-5, "0.00001"},  {1e-6, "1e-6"},   {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"}, {-2.5, "-2.5"},
      {-9.5e-5, "-0.000095"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(json_float(d), text);
}

TEST(FloatText, PlainDecimalReadsBackExactly) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456789.987654321, 2.0 / 7e12};
  for (double v : values) EXPECT_EQ(std::strtod(plain_decimal(v).c_str(), nullptr), v) << plain_decimal(v);
}

}  // namespace

}  // namespace zolk::platform

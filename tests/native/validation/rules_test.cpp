// The rules one by one: which values pass, and the exact finding of those that fail.
#include "validation/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolk::validation {
namespace {

// Each row pairs a rule with one input and the outcome expected in the format that outcome()
// returns.
struct Case {
  RulePtr rule;
  std::string value;
  std::string message;  // empty: the value passes
};

// Returns "" when the rule passes, otherwise "message [CODE]". Along the way it checks that every
// finding names the field "value", has Error severity and carries no copy of the input.
std::string outcome(const Rule& rule, std::string_view value) {
  auto f = rule.validate(value);
  if (!f) return "";
  EXPECT_EQ(f->field, "value");
  EXPECT_EQ(f->severity, Severity::Error);
  EXPECT_FALSE(f->value.has_value());
  return f->message + " [" + f->code + "]";
}

// For range, min and max, integers past 64 bits lie beyond every bound on their own side, so
// 99999999999999999999 passes min 0 and fails max 10. "-0000000000000000000000001" reads as -1.
// Range passes any text it cannot read as an integer, accepts a leading plus, and with min 5 above
// max 1 refuses 3.
TEST(Rules, PassOrFailWithTheirTexts) {
  // Two Arabic-Indic digits, which numeric_rule accepts as a number but ip_address_rule refuses as
  // an octet.
  const std::string arabic_indic_12 = "\u0661\u0662";
  // UUIDs must be hyphenated, in either case, with nothing around them. Base64 allows empty and
  // unpadded text but at most two '=' and only at the end. Numeric takes an optional minus and
  // digits on both sides of any point, but no plus, exponent or space. Alphanumeric refuses empty
  // text and non-ASCII letters. not_empty treats text made only of Unicode White_Space as empty.
  // An octet over 255 gets IP_ADDRESS_RANGE rather than IP_ADDRESS. Lengths count characters:
  // "héllo" is 5. contains is case-sensitive, and "" is found in "". A URL needs a scheme.
  std::vector<Case> cases = {
      {uuid_rule(), "123e4567-e89b-12d3-a456-426614174000", ""},
      {uuid_rule(), "123E4567-E89B-12D3-A456-426614174000", ""},
      {uuid_rule(), "{123e4567-e89b-12d3-a456-426614174000}", "Invalid UUID format [UUID]"},
      {uuid_rule(), "123e4567e89b12d3a456426614174000", "Invalid UUID format [UUID]"},
      {uuid_rule(), "123e4567-e89b-12d3-a456-426614174000\n", "Invalid UUID format [UUID]"},
      {base64_rule(), "", ""},
      {base64_rule(), "abc", ""},
      {base64_rule(), "ab==", ""},
      {base64_rule(), "a===", "Invalid Base64 format [BASE64]"},
      {base64_rule(), "a=b", "Invalid Base64 format [BASE64]"},
      {numeric_rule(), "-1.5", ""},
      {numeric_rule(), "007", ""},
      {numeric_rule(), arabic_indic_12, ""},
      {numeric_rule(), "+1", "Value must be a valid number [NUMERIC]"},
      {numeric_rule(), "1.", "Value must be a valid number [NUMERIC]"},
      {numeric_rule(), ".5", "Value must be a valid number [NUMERIC]"},
      {numeric_rule(), "1e5", "Value must be a valid number [NUMERIC]"},
      {numeric_rule(), " 1", "Value must be a valid number [NUMERIC]"},
      {alphanumeric_rule(), "abc123", ""},
      {alphanumeric_rule(), "", "Value must contain only alphanumeric characters [ALPHANUMERIC]"},
      {alphanumeric_rule(), "a b", "Value must contain only alphanumeric characters [ALPHANUMERIC]"},
      {alphanumeric_rule(), "\u00e9", "Value must contain only alphanumeric characters [ALPHANUMERIC]"},
      {email_rule(), "a.b@example.co", ""},
      {email_rule(), "a@example.c", "Invalid email format [EMAIL]"},
      {range_rule(1, 10), "0", "Value must be between 1 and 10 [RANGE]"},
      {range_rule(1, 10), "11", "Value must be between 1 and 10 [RANGE]"},
      {range_rule(1, 10), "+5", ""},
      {range_rule(1, 10), "10", ""},
      {range_rule(1, 10), "abc", ""},
      {range_rule(1, 10), "5.5", ""},
      {range_rule(1, 10), "", ""},
      {range_rule(1, 10), "-", ""},
      {range_rule(1, 10), "+-5", ""},
      {range_rule(1, 10), " 5", ""},
      {range_rule(5, 1), "3", "Value must be between 5 and 1 [RANGE]"},
      // Beyond 64 bits: beyond every bound, on its own side.
      {range_rule(1, 10), "99999999999999999999", "Value must be between 1 and 10 [RANGE]"},
      {range_rule(1, 10), "-99999999999999999999", "Value must be between 1 and 10 [RANGE]"},
      {max_value_rule(-1), "0", "Value must be at most -1 [MAX_VALUE]"},
      {max_value_rule(-1), "-1", ""},
      {max_value_rule(INT64_MAX), "9223372036854775808", "Value must be at most 9223372036854775807 [MAX_VALUE]"},
      {max_value_rule(0), "-99999999999999999999", ""},
      {min_value_rule(INT64_MIN), "-9223372036854775808", ""},
      {min_value_rule(INT64_MIN), "-9223372036854775809", "Value must be at least -9223372036854775808 [MIN_VALUE]"},
      {min_value_rule(0), "99999999999999999999", ""},
      {min_value_rule(0), "-0000000000000000000000001", "Value must be at least 0 [MIN_VALUE]"},
      {not_empty_rule(), "", "Value cannot be empty [NOT_EMPTY]"},
      {not_empty_rule(), " \t\n\u00a0\u3000\u2028", "Value cannot be empty [NOT_EMPTY]"},
      {not_empty_rule(), "\u200b", ""},  // zero-width space is not White_Space
      {not_empty_rule(), " a ", ""},
      {ip_address_rule(), "255.255.255.255", ""},
      {ip_address_rule(), "256.1.1.1", "IP address octet out of range [IP_ADDRESS_RANGE]"},
      {ip_address_rule(), "1.1.1.256", "IP address octet out of range [IP_ADDRESS_RANGE]"},
      {ip_address_rule(), "1.1.1.1.", "Invalid IP address format [IP_ADDRESS]"},
      {ip_address_rule(), "1.1.1." + arabic_indic_12, "Invalid IP address format [IP_ADDRESS]"},
      {max_length_rule(5), "h\u00e9llo", ""},
      {max_length_rule(5), "abcdef", "Value must be at most 5 characters [MAX_LENGTH]"},
      {min_length_rule(0), "", ""},
      {min_length_rule(2), "\u00e9", "Value must be at least 2 characters [MIN_LENGTH]"},
      {contains_rule("ab"), "xaby", ""},
      {contains_rule("ab"), "AB", "Value must contain 'ab' [CONTAINS]"},
      {contains_rule(""), "", ""},
      {url_rule(), "foo:bar", ""},
      {url_rule(), "example.com", "Invalid URL format [URL]"},
      {url_rule(), "", "Invalid URL format [URL]"},
  };
  // The rule's name and the input are streamed into the message, so a failure shows which row
  // broke.
  for (const Case& c : cases) EXPECT_EQ(outcome(*c.rule, c.value), c.message) << c.rule->name() << ": " << c.value;
}

// name() is the rule's CamelCase type name, independent of any parameters, so range_rule(1, 2) is
// just "Range".
TEST(Rules, NamesAndSharing) {
  EXPECT_EQ(ip_address_rule()->name(), "IpAddress");
  EXPECT_EQ(range_rule(1, 2)->name(), "Range");
  EXPECT_EQ(uuid_rule(), uuid_rule());  // parameterless rules are shared
}

}  // namespace
}  // namespace zolk::validation

// The builder chain and the runner's flags, which Python cannot set on a runner.
#include "validation/runner.h"

#include <gtest/gtest.h>

namespace zolk::validation {
namespace {

TEST(ValidationRunner, FlagsLetOnlyAnAbsentValuePass) {
  struct Case {
    bool nullable, optional;
    const char* absent;  // text of the result for an absent value
  };
  const Case cases[] = {
      {false, false, "Validation failed with 1 error(s): name: Value is required"},
      {true, false, "Validation passed"},
      {false, true, "Validation passed"},
      {true, true, "Validation passed"},
  };
  for (const Case& c : cases) {
    ValidatorBuilder b = ValidatorBuilder("name").not_empty().min_length(3).max_length(32).rule(alphanumeric_rule());
    b.set_nullable(c.nullable);
    b.set_optional(c.optional);
    ValidationRunner runner = std::move(b).into_runner();
    EXPECT_EQ(runner.validate_value(std::nullopt).text(), c.absent) << c.nullable << c.optional;
    // The flags say nothing about a present value, the empty one included: every rule runs.
    ValidationResult empty = runner.validate_value("");
    EXPECT_EQ(empty.text(),
              "Validation failed with 3 error(s): name: Value cannot be empty, name: Value must be at least 3 "
              "characters, name: Value must contain only alphanumeric characters");
    ASSERT_EQ(empty.errors().size(), 3u);
    EXPECT_EQ(empty.errors()[1].code, "MIN_LENGTH");
    EXPECT_EQ(runner.validate_value("abc").text(), "Validation passed");
  }
}

}  // namespace
}  // namespace zolk::validation

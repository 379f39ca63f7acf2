// Filing of findings by severity, which Python cannot reach.
#include "validation/result.h"

#include <gtest/gtest.h>

namespace zolk::validation {
namespace {

// Builds a finding whose field, message and code are fixed, with only its severity changed.
ValidationError with_severity(Severity s) {
  ValidationError e = ValidationError::make("f", "m", "C");
  e.severity = s;
  return e;
}

// Only Error severity makes a result invalid. Warning and Info findings are filed under
// warnings(), even in a result built by invalid(), which therefore still passes and reads
// "Validation passed".
TEST(ValidationResult, FilesFindingsBySeverity) {
  ValidationResult only_warnings = ValidationResult::invalid({with_severity(Severity::Warning)});
  EXPECT_TRUE(only_warnings.is_valid());
  EXPECT_EQ(only_warnings.warnings().size(), 1u);
  EXPECT_EQ(only_warnings.text(), "Validation passed");

  ValidationResult r = ValidationResult::success();
  r.add_error(with_severity(Severity::Warning));
  r.add_error(with_severity(Severity::Info));
  EXPECT_TRUE(r.is_valid());
  r.add_error(with_severity(Severity::Error));
  EXPECT_FALSE(r.is_valid());
  EXPECT_EQ(r.errors().size(), 1u);
  EXPECT_EQ(r.warnings().size(), 2u);
}

// text() counts and lists only Error findings, each as "field: message" joined by ", ". The
// warning between them is left out of both the count and the list.
TEST(ValidationResult, TextListsErrorsOnly) {
  ValidationResult r = ValidationResult::invalid({
      ValidationError::make("email", "Invalid email format", "EMAIL"),
      with_severity(Severity::Warning),
      ValidationError::make("email", "Value must be at most 255 characters", "MAX_LENGTH"),
  });
  EXPECT_EQ(r.text(),
            "Validation failed with 2 error(s): email: Invalid email format, email: Value must be at most 255 "
            "characters");
}

}  // namespace
}  // namespace zolk::validation

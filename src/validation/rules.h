// The single checks every value validator is assembled from. Each rule looks at one text
// value (UTF-8) and passes it or returns one finding with field "value", its message and
// its code; the runner puts the real field name in. Rules are immutable and may be shared
// between threads. Covered by tests/native/validation/rules_test.cpp and
// tests/python/test_validation.py.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validation/result.h"

namespace zolk::validation {

class Rule {
 public:
  virtual ~Rule() = default;
  // Nothing when the value passes, else the one finding.
  virtual std::optional<ValidationError> validate(std::string_view value) const = 0;
  virtual std::string_view name() const = 0;
};

using RulePtr = std::shared_ptr<const Rule>;

// The fixed patterns, character for character; \d means any Unicode decimal digit.
inline constexpr std::string_view kUuidPattern =
    "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";
inline constexpr std::string_view kIpPattern = "^(\\d{1,3}\\.){3}\\d{1,3}$";
inline constexpr std::string_view kAlphanumericPattern = "^[a-zA-Z0-9]+$";
inline constexpr std::string_view kEmailPattern = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";
inline constexpr std::string_view kBase64Pattern = "^[A-Za-z0-9+/]*={0,2}$";
inline constexpr std::string_view kNumericPattern = "^-?\\d+(\\.\\d+)?$";

// A syntax check by the WHATWG URL parser: any absolute URL passes, javascript: ones too.
RulePtr url_rule();
RulePtr uuid_rule();
RulePtr email_rule();
RulePtr base64_rule();
RulePtr numeric_rule();
RulePtr alphanumeric_rule();
RulePtr not_empty_rule();
RulePtr ip_address_rule();
// Bounds are inclusive and not checked against each other (min > max rejects every integer).
// A value that is not an integer passes; one beyond the 64-bit range is beyond every bound.
RulePtr range_rule(int64_t min, int64_t max);
RulePtr min_value_rule(int64_t min);
RulePtr max_value_rule(int64_t max);
// Lengths count Unicode code points.
RulePtr min_length_rule(uint64_t min);
RulePtr max_length_rule(uint64_t max);
RulePtr contains_rule(std::string substring);

}  // namespace zolk::validation

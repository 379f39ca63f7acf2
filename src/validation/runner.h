// The validator builder and runner: an ordered list of rules and two flags for one named
// field, and the check of an optional value against them. Covered by
// tests/python/test_validation.py and tests/native/validation/runner_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validation/rules.h"

namespace zolk::validation {

class ValidationRunner;

class ValidatorBuilder {
 public:
  explicit ValidatorBuilder(std::string field_name) : field_name_(std::move(field_name)) {}

  // The chain used by the ready-made validators: each appends one rule.
  ValidatorBuilder not_empty() &&;
  ValidatorBuilder min_length(uint64_t min) &&;
  ValidatorBuilder max_length(uint64_t max) &&;
  ValidatorBuilder rule(RulePtr r) &&;

  // In place, as the Python methods do.
  void add(RulePtr r) { rules_.push_back(std::move(r)); }
  void set_nullable(bool v) { nullable_ = v; }
  void set_optional(bool v) { optional_ = v; }

  ValidationRunner into_runner() &&;

 private:
  friend class ValidationRunner;
  std::string field_name_;
  std::vector<RulePtr> rules_;
  bool nullable_ = false;
  bool optional_ = false;
};

class ValidationRunner {
 public:
  // No rules, both flags off.
  explicit ValidationRunner(std::string field_name) : field_name_(std::move(field_name)) {}

  // An absent value passes when the field is optional or nullable, else "Value is
  // required". A present value goes through every rule in order, with no early stop; each
  // finding carries this runner's field name.
  ValidationResult validate_value(std::optional<std::string_view> value) const;

 private:
  friend class ValidatorBuilder;
  std::string field_name_;
  std::vector<RulePtr> rules_;
  bool nullable_ = false;
  bool optional_ = false;
};

}  // namespace zolk::validation

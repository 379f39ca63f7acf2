// Builder chain and the runner's check of one value.
#include "validation/runner.h"

namespace zolk::validation {

// Each chain call takes the builder as an rvalue and moves all of it into its return value, so
// ValidatorBuilder("name").not_empty().max_length(10) keeps one rule list and appends in call
// order; the builder each call was made on is left moved-from.
ValidatorBuilder ValidatorBuilder::not_empty() && { return std::move(*this).rule(not_empty_rule()); }
ValidatorBuilder ValidatorBuilder::min_length(uint64_t min) && { return std::move(*this).rule(min_length_rule(min)); }
ValidatorBuilder ValidatorBuilder::max_length(uint64_t max) && { return std::move(*this).rule(max_length_rule(max)); }

ValidatorBuilder ValidatorBuilder::rule(RulePtr r) && {
  rules_.push_back(std::move(r));
  return std::move(*this);
}

// The name and the rule list are moved into the runner, not copied, and the two flags are copied.
ValidationRunner ValidatorBuilder::into_runner() && {
  ValidationRunner runner(std::move(field_name_));
  runner.rules_ = std::move(rules_);
  runner.nullable_ = nullable_;
  runner.optional_ = optional_;
  return runner;
}

ValidationResult ValidationRunner::validate_value(std::optional<std::string_view> value) const {
  if (!value) {
    if (optional_ || nullable_) return ValidationResult::success();
    return ValidationResult::invalid({ValidationError::make(field_name_, "Value is required", "REQUIRED")});
  }
  std::vector<ValidationError> findings;
  for (const RulePtr& rule : rules_) {
    if (auto f = rule->validate(*value)) {
      f->field = field_name_;
      findings.push_back(std::move(*f));
    }
  }
  // An empty list means no rule reported a finding, which is also the result when the runner holds
  // no rules.
  if (findings.empty()) return ValidationResult::success();
  return ValidationResult::invalid(std::move(findings));
}

}  // namespace zolk::validation

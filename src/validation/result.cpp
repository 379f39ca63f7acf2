// Findings and results: filing by severity and the text form.
#include "validation/result.h"

namespace zolk::validation {

// Every finding the library makes goes through here, so each one carries severity Error and lands
// in errors_, never in warnings_.
ValidationError ValidationError::make(std::string field, std::string message, std::string code) {
  return ValidationError{std::move(field), std::move(message), std::move(code), std::nullopt, Severity::Error};
}

ValidationResult ValidationResult::invalid(std::vector<ValidationError> findings) {
  ValidationResult r(true);
  for (ValidationError& f : findings) r.add_error(std::move(f));
  return r;
}

// Validity only ever goes from true to false here; nothing sets it back.
void ValidationResult::add_error(ValidationError finding) {
  if (finding.severity == Severity::Error) {
    errors_.push_back(std::move(finding));
    is_valid_ = false;
  } else {
    warnings_.push_back(std::move(finding));
  }
}

// Only errors_ are listed and counted; for two errors it reads "Validation failed with 2 error(s):
// a: x, b: y".
std::string ValidationResult::text() const {
  if (is_valid_) return "Validation passed";
  std::string joined;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) joined += ", ";
    joined += errors_[i].field;
    joined += ": ";
    joined += errors_[i].message;
  }
  return "Validation failed with " + std::to_string(errors_.size()) + " error(s): " + joined;
}

}  // namespace zolk::validation

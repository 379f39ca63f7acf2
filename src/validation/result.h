// Findings and results, the vocabulary every validator here shares: a severity, one
// finding (field, message, code) and the outcome of one validation with its one-line text
// form. No Python here. Covered by tests/native/validation/result_test.cpp and
// tests/python/test_validation.py.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolk::validation {

enum class Severity { Error, Warning, Info };

// One finding. The library makes every finding through `make`: no value, severity Error.
struct ValidationError {
  std::string field;
  std::string message;
  std::string code;
  std::optional<nlohmann::json> value;
  Severity severity = Severity::Error;

  static ValidationError make(std::string field, std::string message, std::string code);
};

class ValidationResult {
 public:
  // Both lists empty, with the given validity (what the Python constructor makes).
  explicit ValidationResult(bool is_valid = true) : is_valid_(is_valid) {}

  static ValidationResult success() { return ValidationResult(true); }
  // Files each finding by severity; valid exactly when no Error finding is among them.
  static ValidationResult invalid(std::vector<ValidationError> findings);

  // An Error finding makes the result invalid; Warning and Info findings go with the
  // warnings and leave the validity alone.
  void add_error(ValidationError finding);

  bool is_valid() const { return is_valid_; }
  const std::vector<ValidationError>& errors() const { return errors_; }
  const std::vector<ValidationError>& warnings() const { return warnings_; }

  // "Validation passed", or "Validation failed with N error(s): field: message, ...".
  // Warnings never show.
  std::string text() const;

 private:
  std::vector<ValidationError> errors_;
  std::vector<ValidationError> warnings_;
  bool is_valid_;
};

}  // namespace zolk::validation

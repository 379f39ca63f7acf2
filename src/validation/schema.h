// The schema validator: checks the root of a JSON document against the keywords type,
// required, minLength, maxLength, pattern and enum, in that order. A schema or document
// text that is not JSON is taken as null; a keyword of another kind than expected, and a
// pattern the engine refuses, are ignored. The keywords are read once, at construction,
// and the pattern compiled once. Covered by tests/python/test_validation.py.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "validation/result.h"

namespace zolk::validation {

class SchemaValidator {
 public:
  explicit SchemaValidator(std::string_view schema_text);

  ValidationResult validate_json(std::string_view data) const;
  const nlohmann::json& schema() const { return *schema_; }

  struct Keywords;

 private:
  std::shared_ptr<const nlohmann::json> schema_;
  std::shared_ptr<const Keywords> keywords_;  // null when the schema is not an object
};

}  // namespace zolk::validation

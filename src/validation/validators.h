// The ready-made validators for common fields. Each runs a runner of fixed rules over a
// present value and returns its result. Covered by tests/python/test_validation.py.
#pragma once

#include <cstdint>
#include <string_view>

#include "validation/result.h"

namespace zolk::validation {

ValidationResult validate_email(std::string_view value);
ValidationResult validate_username(std::string_view value);
ValidationResult validate_password(std::string_view value);
// A syntax check only: any absolute URL passes, javascript: and data: URLs included.
ValidationResult validate_url(std::string_view value);
ValidationResult validate_ip(std::string_view value);
ValidationResult validate_not_empty(std::string field_name, std::string_view value);
ValidationResult validate_length(std::string field_name, std::string_view value, uint64_t min, uint64_t max);

}  // namespace zolk::validation

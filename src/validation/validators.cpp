// The ready-made validators: fixed field names and rule lists.
#include "validation/validators.h"

#include "validation/runner.h"

namespace zolk::validation {
namespace {

// Moves the builder into a runner, so every call builds its rule list afresh and no builder
// outlives the call; the runner's result for the one value is returned unchanged.
ValidationResult run(ValidatorBuilder builder, std::string_view value) {
  return std::move(builder).into_runner().validate_value(value);
}

}  // namespace

ValidationResult validate_email(std::string_view value) {
  // No not_empty rule is added here, so whether an empty address fails rests on email_rule alone;
  // the 255 bound applies on top of it.
  return run(ValidatorBuilder("email").rule(email_rule()).max_length(255), value);
}

ValidationResult validate_username(std::string_view value) {
  // The rules are added in this order: presence, then the 3 to 32 length bounds, then the
  // character check; "ab" falls short of min_length.
  return run(ValidatorBuilder("username").not_empty().min_length(3).max_length(32).rule(alphanumeric_rule()), value);
}

ValidationResult validate_password(std::string_view value) {
  return run(ValidatorBuilder("password").not_empty().min_length(8), value);
}

ValidationResult validate_url(std::string_view value) { return run(ValidatorBuilder("url").rule(url_rule()), value); }

ValidationResult validate_ip(std::string_view value) {
  return run(ValidatorBuilder("ip").rule(ip_address_rule()), value);
}

ValidationResult validate_not_empty(std::string field_name, std::string_view value) {
  return run(ValidatorBuilder(std::move(field_name)).not_empty(), value);
}

// Unlike the fixed validators above, the field name and both bounds come from the caller and are
// passed through unchecked.
ValidationResult validate_length(std::string field_name, std::string_view value, uint64_t min, uint64_t max) {
  return run(ValidatorBuilder(std::move(field_name)).min_length(min).max_length(max), value);
}

}  // namespace zolk::validation

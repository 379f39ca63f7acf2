// The Python face of validation: severities, results, the builder and runner, the
// ready-made validators, the schema validator and the two classes without behaviour.
// Covered by tests/python/test_validation.py and tests/python/test_url.py.
#include "py/bind/bind.h"
#include "validation/result.h"
#include "validation/runner.h"
#include "validation/sanitizer.h"
#include "validation/schema.h"
#include "validation/validators.h"

namespace zolk {
namespace {

namespace v = validation;

// No docstrings: these classes carry only their text signatures.
constexpr const char* kNoDoc = "";

// ZOLKValidationError is registered without a constructor or methods of its own here.
void bind_results(py::Registry& r) {
  r.cls<v::ValidationError>("ZOLKValidationError", kNoDoc);
  // The constructor leaves both lists empty whatever the flag, so ZOLKValidationResult(False) is
  // invalid with no errors, and its str() reads "Validation failed with 0 error(s): ".
  r.cls<v::ValidationResult>("ZOLKValidationResult", kNoDoc)
      .init("ZOLKValidationResult(is_valid)", [](bool is_valid) { return v::ValidationResult(is_valid); })
      .static_method("success()", [] { return v::ValidationResult::success(); })
      .static_method("failure(errors)", [](std::vector<v::ValidationError> errors) {
        // failure files each finding by its severity rather than forcing invalidity, so
        // failure([]) or a list holding only Warning and Info findings gives a valid result.
        return v::ValidationResult::invalid(std::move(errors));
      })
      .str([](const v::ValidationResult& res) { return res.text(); });
  // The names follow the declaration order of Severity: Error, Warning, Info.
  r.enumeration<v::Severity>("ZOLKValidationSeverity", kNoDoc, {"Error", "Warning", "Info"});
}

// Each add_ method appends one rule. The parameterless ones hand over the single rule object their
// factory keeps for the process, so every builder shares it. The bounded ones and contains make a
// fresh rule on each call.
void bind_builder_and_runner(py::Registry& r) {
  using B = v::ValidatorBuilder;
  r.cls<B>("ZOLKValidatorBuilder", kNoDoc)
      .init("ZOLKValidatorBuilder(field_name)", [](std::string name) { return B(std::move(name)); })
      .method("set_nullable($self, nullable)", [](B& b, bool on) { b.set_nullable(on); })
      .method("set_optional($self, optional)", [](B& b, bool on) { b.set_optional(on); })
      .method("add_not_empty($self)", [](B& b) { b.add(v::not_empty_rule()); })
      .method("add_email($self)", [](B& b) { b.add(v::email_rule()); })
      .method("add_url($self)", [](B& b) { b.add(v::url_rule()); })
      .method("add_ip($self)", [](B& b) { b.add(v::ip_address_rule()); })
      .method("add_uuid($self)", [](B& b) { b.add(v::uuid_rule()); })
      .method("add_base64($self)", [](B& b) { b.add(v::base64_rule()); })
      .method("add_min_length($self, min)", [](B& b, uint64_t min) { b.add(v::min_length_rule(min)); })
      .method("add_max_length($self, max)", [](B& b, uint64_t max) { b.add(v::max_length_rule(max)); })
      .method("add_min_value($self, min)", [](B& b, int64_t min) { b.add(v::min_value_rule(min)); })
      .method("add_max_value($self, max)", [](B& b, int64_t max) { b.add(v::max_value_rule(max)); })
      .method("add_range($self, min, max)", [](B& b, int64_t min, int64_t max) { b.add(v::range_rule(min, max)); })
      .method("add_alphanumeric($self)", [](B& b) { b.add(v::alphanumeric_rule()); })
      .method("add_numeric($self)", [](B& b) { b.add(v::numeric_rule()); })
      .method("add_contains($self, substring)", [](B& b, std::string s) { b.add(v::contains_rule(std::move(s))); });

  using R = v::ValidationRunner;
  // Both methods call validate_value and differ only in the argument they hand it: a plain string
  // view, or an optional one that may hold no value.
  r.cls<R>("ZOLKValidationRunner", kNoDoc)
      .init("ZOLKValidationRunner(field_name)", [](std::string name) { return R(std::move(name)); })
      .method("validate($self, value)", [](const R& run, std::string_view value) { return run.validate_value(value); })
      .method("validate_optional($self, value)", [](const R& run, std::optional<std::string_view> value) {
        return run.validate_value(value);
      });
}

// Holds no data. It only gives the free validator functions below a Python class to sit on as
// static methods.
struct ValidationModule {};

// Sanitizer and SanitizationConfig are registered with no constructor or methods here. The schema
// validator is built from the schema text and then checks data texts through validate_json.
void bind_ready_made(py::Registry& r) {
  r.cls<v::Sanitizer>("ZOLKSanitizer", kNoDoc);
  r.cls<v::SanitizationConfig>("ZOLKSanitizationConfig", kNoDoc);
  r.cls<v::SchemaValidator>("ZOLKSchemaValidator", kNoDoc)
      .init("ZOLKSchemaValidator(schema)", [](std::string_view schema) { return v::SchemaValidator(schema); })
      .method("validate_json($self, data)",
              [](const v::SchemaValidator& s, std::string_view data) { return s.validate_json(data); });
  r.cls<ValidationModule>("ZOLKValidationModule", kNoDoc)
      .static_method("validate_email(value)", [](std::string_view value) { return v::validate_email(value); })
      .static_method("validate_username(value)", [](std::string_view value) { return v::validate_username(value); })
      .static_method("validate_password(value)", [](std::string_view value) { return v::validate_password(value); })
      .static_method("validate_url(value)", [](std::string_view value) { return v::validate_url(value); },
                     "A syntax check by the WHATWG URL Standard: any scheme followed by a colon and a path "
                     "passes, javascript: URLs included.")
      .static_method("validate_ip(value)", [](std::string_view value) { return v::validate_ip(value); })
      .static_method("validate_not_empty(field_name, value)", [](std::string field_name, std::string_view value) {
        return v::validate_not_empty(std::move(field_name), value);
      })
      .static_method("validate_length(field_name, value, min, max)",
                     [](std::string field_name, std::string_view value, uint64_t min, uint64_t max) {
                       return v::validate_length(std::move(field_name), value, min, max);
                     });
}

}  // namespace

// Registers everything in this file on r: the results first, then the builder and runner, then the
// ready-made validators.
void bind_validation(py::Registry& r) {
  bind_results(r);
  bind_builder_and_runner(r);
  bind_ready_made(r);
}

}  // namespace zolk

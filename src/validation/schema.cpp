// The schema keywords, read from the schema once, and their check of one document.
#include "validation/schema.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "platform/text.h"
#include "validation/json_document.h"
#include "validation/pattern.h"
#include "validation/rules.h"

namespace zolk::validation {

using nlohmann::json;

// None stands for both an absent "type" and an unrecognised name; type_matches lets None pass
// every document, so "type": "strng" checks no type at all.
enum class TypeKeyword { None, String, Number, Integer, Boolean, Array, Object };

struct SchemaValidator::Keywords {
  TypeKeyword type = TypeKeyword::None;
  std::string type_name;
  std::vector<std::string> required;  // string elements only, in order, repeats kept
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::shared_ptr<const re2::RE2> pattern;  // null: absent or refused
  bool has_enum = false;
  std::vector<json> enum_values;
};

namespace {

using Keywords = SchemaValidator::Keywords;

TypeKeyword type_keyword(const std::string& name) {
  if (name == "string") return TypeKeyword::String;
  if (name == "number") return TypeKeyword::Number;
  if (name == "integer") return TypeKeyword::Integer;
  if (name == "boolean") return TypeKeyword::Boolean;
  if (name == "array") return TypeKeyword::Array;
  if (name == "object") return TypeKeyword::Object;
  return TypeKeyword::None;
}

// Only a value that kind_of reports as Unsigned sets the bound; any other kind leaves it unset, as
// if the keyword were absent.
std::optional<uint64_t> count_keyword(const json& schema, const char* name) {
  auto it = schema.find(name);
  if (it == schema.end() || kind_of(*it) != JsonKind::Unsigned) return std::nullopt;
  return it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t(it->get<int64_t>());
}

std::shared_ptr<const Keywords> read_keywords(const json& schema) {
  if (!schema.is_object()) return nullptr;
  auto k = std::make_shared<Keywords>();
  if (auto it = schema.find("type"); it != schema.end() && it->is_string()) {
    k->type_name = it->get<std::string>();
    k->type = type_keyword(k->type_name);
  }
  if (auto it = schema.find("required"); it != schema.end() && it->is_array())
    for (const json& name : *it)
      if (name.is_string()) k->required.push_back(name.get<std::string>());
  k->min_length = count_keyword(schema, "minLength");
  k->max_length = count_keyword(schema, "maxLength");
  if (auto it = schema.find("pattern"); it != schema.end() && it->is_string())
    k->pattern = compile_pattern(it->get_ref<const std::string&>());
  // has_enum is kept apart from enum_values so that "enum": [] differs from no enum: with an empty
  // list, found stays false and every document gets an ENUM error.
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    k->has_enum = true;
    k->enum_values.assign(it->begin(), it->end());
  }
  return k;
}

bool type_matches(TypeKeyword type, const JsonDocument& doc) {
  JsonKind kind = doc.kind();
  switch (type) {
    case TypeKeyword::None: return true;
    case TypeKeyword::String: return kind == JsonKind::String;
    case TypeKeyword::Number:
      return kind == JsonKind::Unsigned || kind == JsonKind::Signed || kind == JsonKind::Float;
    // Besides an integer kind, the value must satisfy fits_i64, so an integer-kinded value can
    // pass "number" and still fail "integer".
    case TypeKeyword::Integer: return (kind == JsonKind::Unsigned || kind == JsonKind::Signed) && doc.fits_i64();
    case TypeKeyword::Boolean: return kind == JsonKind::Bool;
    case TypeKeyword::Array: return kind == JsonKind::Array;
    case TypeKeyword::Object: return kind == JsonKind::Object;
  }
  // Reached only by a value outside the listed enumerators.
  return true;
}

void check(const Keywords& k, const JsonDocument& doc, ValidationResult& result) {
  // A type mismatch does not stop the later checks: with type "string" and required ["a"], the
  // document {} gets both TYPE_MISMATCH and a REQUIRED error for "a".
  if (!type_matches(k.type, doc))
    result.add_error(ValidationError::make(
        "root", "Expected " + k.type_name + ", got " + compact_json_text(doc.value()), "TYPE_MISMATCH"));
  const JsonKind kind = doc.kind();
  // Repeats in required are checked one by one, so ["a", "a"] against {} gives two REQUIRED
  // errors; these errors name the member, the others name "root".
  if (kind == JsonKind::Object)
    for (const std::string& name : k.required)
      if (!doc.has_member(name)) result.add_error(ValidationError::make(name, "Field is required", "REQUIRED"));
  if (kind == JsonKind::String) {
    std::string_view s = doc.string();
    // Both bounds are inclusive and not compared with each other: with minLength 5 and maxLength
    // 2, a string of length 3 gets both MIN_LENGTH and MAX_LENGTH.
    if (k.min_length || k.max_length) {
      size_t length = platform::code_point_count(s);
      if (k.min_length && length < *k.min_length)
        result.add_error(ValidationError::make(
            "root", "String must be at least " + std::to_string(*k.min_length) + " characters", "MIN_LENGTH"));
      if (k.max_length && length > *k.max_length)
        result.add_error(ValidationError::make(
            "root", "String must be at most " + std::to_string(*k.max_length) + " characters", "MAX_LENGTH"));
    }
    if (k.pattern && !pattern_matches(*k.pattern, s))
      result.add_error(ValidationError::make("root", "String does not match required pattern", "PATTERN"));
  }
  if (k.has_enum) {
    bool found = false;
    if (!k.enum_values.empty()) {
      // The document value is fetched once, before the loop. The loop stops at the first allowed
      // value that json_equal reports equal.
      json value = doc.value();
      for (const json& allowed : k.enum_values)
        if ((found = json_equal(value, allowed))) break;
    }
    if (!found) result.add_error(ValidationError::make("root", "Value must be one of the allowed values", "ENUM"));
  }
}

}  // namespace

// schema_ is declared before keywords_, so it is initialised first; read_keywords dereferences it,
// and reordering the members would break that.
SchemaValidator::SchemaValidator(std::string_view schema_text)
    : schema_(std::make_shared<const json>(parse_json_value(schema_text))), keywords_(read_keywords(*schema_)) {}

ValidationResult SchemaValidator::validate_json(std::string_view data) const {
  ValidationResult result = ValidationResult::success();
  if (!keywords_) return result;  // no keywords: every document passes, parsed or not
  // check adds its errors to result through the reference captured by the callback.
  read_json_document(data, [&](const JsonDocument& doc) { check(*keywords_, doc, result); });
  return result;
}

}  // namespace zolk::validation

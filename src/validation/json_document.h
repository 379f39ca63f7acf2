// JSON texts as the schema validator reads them: exactly one document, nested at most
// platform::kMaxJsonDepth deep; anything else reads as null. Numbers come in three kinds
// (non-negative integer, negative integer, floating point; integers beyond 64 bits are
// floating point), and objects are ordered by member name, a repeated name keeping its
// later value. Also the compact text form of a value and strict JSON equality. Covered by
// tests/native/validation/json_document_test.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace zolk::validation {

enum class JsonKind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// A parsed document, asked only what the schema keywords need. Valid during the callback
// of read_json_document.
class JsonDocument {
 public:
  virtual ~JsonDocument() = default;
  virtual JsonKind kind() const = 0;
  // Integers that fit the signed 64-bit range.
  virtual bool fits_i64() const = 0;
  virtual std::string_view string() const = 0;               // kind String
  virtual bool has_member(std::string_view name) const = 0;  // kind Object
  virtual nlohmann::json value() const = 0;                  // the whole document
};

// Parses `text` and hands the document to `use`; a text that is not JSON reads as null.
void read_json_document(std::string_view text, const std::function<void(const JsonDocument&)>& use);

// The value of a JSON text, or null when it is not JSON.
nlohmann::json parse_json_value(std::string_view text);

// The kind of a value made by the functions above (a non-negative signed integer counts
// as Unsigned).
JsonKind kind_of(const nlohmann::json& v);

// Same kinds and same values: the integer 1 and the float 1.0 differ.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// No white space, members by name, other characters than quote, backslash and controls
// as they are; floats as platform::json_float writes them.
std::string compact_json_text(const nlohmann::json& v);

}  // namespace zolk::validation

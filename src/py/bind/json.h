// Conversions between Python values and nlohmann JSON values (json and ordered_json):
// dict with str keys, list or tuple, str, int, float, bool and None. Nesting deeper than
// platform::kMaxJsonDepth is refused like a wrong type, so no input can exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "py/bind/casters.h"

namespace zolk::py {

Load load_json(PyObject* o, nlohmann::json& out, std::string& why);
Load load_json(PyObject* o, nlohmann::ordered_json& out, std::string& why);
PyObject* cast_json(const nlohmann::json& j);
PyObject* cast_json(const nlohmann::ordered_json& j);

template <>
struct Caster<nlohmann::json> {
  static Load load(PyObject* o, nlohmann::json& out, std::string& why) { return load_json(o, out, why); }
  static PyObject* cast(const nlohmann::json& j) { return cast_json(j); }
  static const char* name() { return "JSON value"; }
};

template <>
struct Caster<nlohmann::ordered_json> {
  static Load load(PyObject* o, nlohmann::ordered_json& out, std::string& why) { return load_json(o, out, why); }
  static PyObject* cast(const nlohmann::ordered_json& j) { return cast_json(j); }
  static const char* name() { return "JSON value"; }
};

}  // namespace zolk::py

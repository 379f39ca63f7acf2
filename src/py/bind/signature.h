// Text signatures ("grow($self, by, *, fast=False)") parsed once at registration: they give
// the parameter names, the defaults and __text_signature__, so the three cannot drift.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "py/bind/object.h"

namespace zolk::py {

struct Param {
  std::string name;
  Object default_value;  // null: required
  bool keyword_only = false;
  bool positional_only = false;
};

struct Signature {
  std::string name;         // "grow"
  std::string text;         // "($self, by)", what __text_signature__ returns
  bool has_self = false;
  std::vector<Param> params;
};

// Parses "name(params)". Defaults may be None, True, False, numbers, quoted strings, [] or {}.
// A malformed signature is a bug in binding code: it sets a Python error and returns false.
bool parse_signature(std::string_view text, Signature& out);

}  // namespace zolk::py

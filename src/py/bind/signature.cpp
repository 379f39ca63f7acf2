// Parsing of text signatures into parameter lists with their default values.
// Covered by tests/python/test_binding.py (signatures, defaults, keyword binding).
#include "py/bind/signature.h"

#include <string>

namespace zolk::py {
namespace {

// Strips spaces only, not tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Returns false so callers can `return fail(...)` with a SystemError already set.
bool fail(std::string_view sig, const char* why) {
  PyErr_Format(PyExc_SystemError, "bad text signature '%.*s': %s", int(sig.size()), sig.data(), why);
  return false;
}

// The default literal as a Python object, evaluated once at registration.
Object parse_default(std::string_view lit) {
  // None, True and False are shared singletons, so they are borrowed. [] and {} build one new
  // object here, at registration.
  if (lit == "None") return Object::borrow(Py_None);
  if (lit == "True") return Object::borrow(Py_True);
  if (lit == "False") return Object::borrow(Py_False);
  if (lit == "[]") return Object::steal(PyList_New(0));
  if (lit == "{}") return Object::steal(PyDict_New());
  // The quote-matched body is kept verbatim; escapes are not processed.
  if (lit.size() >= 2 && (lit.front() == '"' || lit.front() == '\'') && lit.back() == lit.front()) {
    std::string_view body = lit.substr(1, lit.size() - 2);
    return Object::steal(PyUnicode_FromStringAndSize(body.data(), Py_ssize_t(body.size())));
  }
  std::string text(lit);
  // Any '.', 'e' or 'E' makes a float ("2.5", "1e3" gives 1000.0); otherwise the literal is a
  // base-10 int. A bad literal yields null with the Python error set.
  bool is_float = text.find_first_of(".eE") != std::string::npos;
  if (is_float) {
    Object s = Object::steal(PyUnicode_FromString(text.c_str()));
    return s ? Object::steal(PyFloat_FromString(s.get())) : Object();
  }
  return Object::steal(PyLong_FromString(text.c_str(), nullptr, 10));
}

}  // namespace

// "grow($self, by, *, fast=False)" gives name "grow", text "($self, by, *, fast=False)" and body
// "$self, by, *, fast=False".
bool parse_signature(std::string_view text, Signature& out) {
  size_t open = text.find('(');
  if (open == std::string_view::npos || text.back() != ')') return fail(text, "expected name(...)");
  out.name = std::string(trim(text.substr(0, open)));
  out.text = std::string(text.substr(open));
  std::string_view body = text.substr(open + 1, text.size() - open - 2);

  bool keyword_only = false;
  while (!trim(body).empty()) {
    // Split at the next top-level comma (defaults such as "[]" hold none).
    size_t comma = body.find(',');
    std::string_view item = trim(body.substr(0, comma));
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);

    // Sets has_self but adds no Param, so params holds only the caller-supplied arguments.
    if (item == "$self" || item == "$cls") { out.has_self = true; continue; }
    if (item == "*") { keyword_only = true; continue; }
    if (item == "/") {
      // '/' makes every parameter listed so far positional-only.
      for (Param& p : out.params) p.positional_only = true;
      continue;
    }
    Param p;
    size_t eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    if (p.name.empty()) return fail(text, "empty parameter name");
    if (eq != std::string_view::npos) {
      p.default_value = parse_default(trim(item.substr(eq + 1)));
      // parse_default has already set the Python error.
      if (!p.default_value) return false;
    }
    // In the example, "by" stays required and positional, while "fast" becomes keyword-only with
    // default False.
    p.keyword_only = keyword_only;
    out.params.push_back(std::move(p));
  }
  return true;
}

}  // namespace zolk::py

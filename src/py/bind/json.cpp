// Python values to and from JSON values, shared by every binding that takes or returns
// dictionaries. Covered by the Python tests of the subsystems that use it.
#include "py/bind/json.h"

namespace zolk::py {
namespace {

// Recursive loader. load_json starts `depth` at 0 and each dict or list level adds 1, so a value
// nested one level past platform::kMaxJsonDepth is refused as a Mismatch before anything else is
// read. On any failure `out` is left partly filled.
template <class J>
Load load_value(PyObject* o, J& out, std::string& why, int depth) {
  if (depth > platform::kMaxJsonDepth) {
    why = "nested more than " + std::to_string(platform::kMaxJsonDepth) + " levels deep";
    return Load::Mismatch;
  }
  if (o == Py_None) { out = nullptr; return Load::Ok; }
  // Checked before PyLong_Check because Python's bool is a subclass of int; in the other order
  // True would load as the integer 1.
  if (PyBool_Check(o)) { out = (o == Py_True); return Load::Ok; }
  if (PyLong_Check(o)) {
    int overflow = 0;
    // Values that fit in long long load as signed. On overflow the value is retried as unsigned,
    // so 2**63 loads as number_unsigned. Anything below -2**63 or above 2**64-1 leaves
    // PyLong_AsUnsignedLongLong's OverflowError set and returns Raised, with `why` untouched.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) { out = v; return Load::Ok; }
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) return Load::Raised;
    out = u;
    return Load::Ok;
  }
  if (PyFloat_Check(o)) { out = PyFloat_AS_DOUBLE(o); return Load::Ok; }
  if (PyUnicode_Check(o)) {
    std::string_view s;
    if (Load r = load_str(o, s); r != Load::Ok) return r;
    out = std::string(s);
    return Load::Ok;
  }
  if (PyDict_Check(o)) {
    out = J::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      std::string_view k;
      // A non-str key is a Mismatch that names its type. A Raised result from load_str passes
      // through with the Python error already set.
      if (Load r = load_str(key, k); r != Load::Ok) {
        if (r == Load::Mismatch) why = "dictionary keys must be str, not '" + std::string(_PyType_Name(Py_TYPE(key))) + "'";
        return r;
      }
      J item;
      if (Load r = load_value(value, item, why, depth + 1); r != Load::Ok) return r;
      out[std::string(k)] = std::move(item);
    }
    return Load::Ok;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    out = J::array();
    // The PySequence_Fast macros read a list or tuple directly without a new reference, which the
    // check above makes valid.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      J item;
      if (Load r = load_value(items[i], item, why, depth + 1); r != Load::Ok) return r;
      out.push_back(std::move(item));
    }
    return Load::Ok;
  }
  // Everything else (set, bytes, other objects) is a type mismatch.
  why = mismatch_text(o, "JSON value");
  return Load::Mismatch;
}

template <class J>
PyObject* cast_value(const J& j) {
  // Returns a new reference, or null with a Python error set.
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Py_NewRef(Py_None);
    case nlohmann::json::value_t::boolean: return Py_NewRef(j.template get<bool>() ? Py_True : Py_False);
    case nlohmann::json::value_t::number_integer: return PyLong_FromLongLong(j.template get<long long>());
    case nlohmann::json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(j.template get<unsigned long long>());
    case nlohmann::json::value_t::number_float: return PyFloat_FromDouble(j.template get<double>());
    case nlohmann::json::value_t::string: return cast_str(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      // The list is pre-sized and PyList_SET_ITEM steals each item into its slot in order.
      // Dropping the list on failure releases the items already stored.
      PyObject* list = PyList_New(Py_ssize_t(j.size()));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : j) {
        PyObject* v = cast_value(item);
        if (!v) { Py_DECREF(list); return nullptr; }
        PyList_SET_ITEM(list, i++, v);
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      // PyDict_SetItem does not steal, so the Object wrappers drop k and v after each pass, and
      // drop the dict on an early return.
      Object dict = Object::steal(PyDict_New());
      if (!dict) return nullptr;
      for (auto it = j.begin(); it != j.end(); ++it) {
        Object k = Object::steal(cast_str(it.key()));
        Object v = Object::steal(cast_value(it.value()));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    // The remaining JSON kinds (binary, discarded) come out as None.
    default:
      return Py_NewRef(Py_None);
  }
}

}  // namespace

Load load_json(PyObject* o, nlohmann::json& out, std::string& why) { return load_value(o, out, why, 0); }
Load load_json(PyObject* o, nlohmann::ordered_json& out, std::string& why) { return load_value(o, out, why, 0); }
PyObject* cast_json(const nlohmann::json& j) { return cast_value(j); }
PyObject* cast_json(const nlohmann::ordered_json& j) { return cast_value(j); }

}  // namespace zolk::py

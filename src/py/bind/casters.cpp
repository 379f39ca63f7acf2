// The compiled loaders behind the converter templates of casters.h.
// Covered by tests/python/test_binding.py (strict types, overflow, sequences).
#include "py/bind/casters.h"

#include <cstring>
#include <string>

namespace zolk::py {

std::string mismatch_text(PyObject* obj, std::string_view expected) {
  std::string out = "'";
  out += _PyType_Name(Py_TYPE(obj));
  out += "' object cannot be converted to '";
  out += expected;
  out += "'";
  return out;
}

Load load_bool(PyObject* o, bool& out) {
  if (o == Py_True) { out = true; return Load::Ok; }
  if (o == Py_False) { out = false; return Load::Ok; }
  return Load::Mismatch;
}

// Integers go through the interpreter's index protocol, so its OverflowError for values out
// of range (or negative ones for unsigned fields) reaches the caller unchanged.
static PyObject* as_index(PyObject* o) {
  if (PyLong_Check(o)) return Py_NewRef(o);
  if (!PyIndex_Check(o)) return nullptr;
  return PyNumber_Index(o);
}

Load load_i64(PyObject* o, long long& out) {
  Object i = Object::steal(as_index(o));
  if (!i) return PyErr_Occurred() ? Load::Raised : Load::Mismatch;
  out = PyLong_AsLongLong(i.get());
  return out == -1 && PyErr_Occurred() ? Load::Raised : Load::Ok;
}

Load load_u64(PyObject* o, unsigned long long& out) {
  Object i = Object::steal(as_index(o));
  if (!i) return PyErr_Occurred() ? Load::Raised : Load::Mismatch;
  out = PyLong_AsUnsignedLongLong(i.get());
  return out == static_cast<unsigned long long>(-1) && PyErr_Occurred() ? Load::Raised : Load::Ok;
}

Load raise_int_overflow(const char* ctype) {
  PyErr_Format(PyExc_OverflowError, "Python int too large to convert to C %s", ctype);
  return Load::Raised;
}

Load load_f64(PyObject* o, double& out) {
  if (PyFloat_Check(o)) { out = PyFloat_AS_DOUBLE(o); return Load::Ok; }
  if (!PyLong_Check(o)) return Load::Mismatch;
  out = PyLong_AsDouble(o);
  return out == -1.0 && PyErr_Occurred() ? Load::Raised : Load::Ok;
}

PyObject* cast_ascii_str(std::string_view s) {
  PyObject* str = PyUnicode_New(Py_ssize_t(s.size()), 127);
  if (str) std::memcpy(PyUnicode_1BYTE_DATA(str), s.data(), s.size());
  return str;
}

Load load_str_utf8(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return Load::Mismatch;
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return Load::Raised;
  out = std::string_view(s, size_t(n));
  return Load::Ok;
}

PyObject* cast_str(std::string_view s) {
  // "replace" keeps a stray invalid byte from turning a whole result into an exception.
  return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
}

Load Caster<Bytes>::load(PyObject* o, Bytes& out, std::string&) {
  if (!PyBytes_Check(o)) return Load::Mismatch;
  out.data.assign(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
  return Load::Ok;
}

// bytes and bytearray are taken byte for byte; any other sequence (but a str) item by item,
// each an integer 0..255.
Load Caster<ByteList>::load(PyObject* o, ByteList& out, std::string& why) {
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    const char* p = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
    Py_ssize_t n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    out.data.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
    return Load::Ok;
  }
  Object holder;
  PyObject* const* items;
  Py_ssize_t n;
  if (!sequence_items(o, holder, items, n)) {
    if (PyErr_Occurred()) return Load::Raised;
    // A str is a sequence, just not of integers: it is refused as not a list.
    if (!PyUnicode_Check(o)) why = mismatch_text(o, "Sequence");
    return Load::Mismatch;
  }
  out.data.clear();
  out.data.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Object index = Object::steal(as_index(items[i]));
    if (!index) {
      if (PyErr_Occurred()) return Load::Raised;
      why = mismatch_text(items[i], "int");
      return Load::Mismatch;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return Load::Raised;
    if (overflow || v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return Load::Raised;
    }
    out.data.push_back(static_cast<uint8_t>(v));
  }
  return Load::Ok;
}

PyObject* Caster<ByteList>::cast(const ByteList& v) {
  PyObject* list = PyList_New(Py_ssize_t(v.data.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.data.size(); ++i) PyList_SET_ITEM(list, Py_ssize_t(i), PyLong_FromLong(v.data[i]));
  return list;
}

bool sequence_items(PyObject* o, Object& holder, PyObject* const*& items, Py_ssize_t& n) {
  // A list is read from a copy: converting an item may run Python code (__index__) that
  // changes the list and would leave its item array dangling. A tuple cannot change.
  if (PyList_Check(o)) {
    holder = Object::steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
    if (!holder) return false;
    items = PySequence_Fast_ITEMS(holder.get());
    n = PyList_GET_SIZE(holder.get());
    return true;
  }
  if (PyTuple_Check(o)) {
    items = PySequence_Fast_ITEMS(o);
    n = PyTuple_GET_SIZE(o);
    return true;
  }
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) return false;
  holder = Object::steal(PySequence_List(o));
  if (!holder) return false;
  items = PySequence_Fast_ITEMS(holder.get());
  n = PyList_GET_SIZE(holder.get());
  return true;
}

PyObject* unbound_type_error(const char* what) {
  PyErr_Format(PyExc_TypeError, "no Python class is bound for C++ type %s", what);
  return nullptr;
}

}  // namespace zolk::py

// Strict conversions between Python objects and C++ values, chosen by the C++ type.
//
// A loader never raises for a wrong type: it answers Load::Mismatch (optionally with a precise
// message in `why`) and the dispatcher writes "argument '{name}': {why}". Only the
// interpreter's own failures (OverflowError, MemoryError, UnicodeEncodeError) come back as
// Load::Raised with the Python error left set. Casts return a new reference or null with an
// error set. Loaders for the basic types are compiled once in casters.cpp.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/bind/object.h"

namespace zolk::py {

enum class Load : uint8_t { Ok, Mismatch, Raised };

// "'int' object cannot be converted to 'str'"
std::string mismatch_text(PyObject* obj, std::string_view expected);

Load load_bool(PyObject* o, bool& out);
Load load_i64(PyObject* o, long long& out);
Load load_u64(PyObject* o, unsigned long long& out);
Load load_f64(PyObject* o, double& out);
Load load_str_utf8(PyObject* o, std::string_view& out);  // a view of the str's UTF-8 cache

// A view of a str's text as UTF-8. Inline for the common case, an ASCII str, whose
// characters are that text already.
inline Load load_str(PyObject* o, std::string_view& out) {
  if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), size_t(PyUnicode_GET_LENGTH(o)));
    return Load::Ok;
  }
  return load_str_utf8(o, out);
}
Load raise_int_overflow(const char* ctype);
PyObject* cast_str(std::string_view s);
// For text the caller knows to be ASCII: a copy into a new str, with no decoding pass.
PyObject* cast_ascii_str(std::string_view s);

// The layout of every bound object: the Python header, then the C++ value.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* o) { return reinterpret_cast<Instance<T>*>(o)->value; }

// Where the Python class of a bound C++ type is kept. For enumerations with data, `select`
// picks the variant class that holds a given value.
template <class T>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
  static inline PyTypeObject* (*select)(const T&) = nullptr;
};

PyObject* unbound_type_error(const char* what);

template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  try {
    new (&value_of<V>(o)) V(std::forward<T>(value));
  } catch (...) {
    Py_TYPE(o)->tp_free(o);
    Py_DECREF(type);
    PyErr_NoMemory();
    return nullptr;
  }
  return o;
}

// Primary template: a C++ type bound as a Python class (or a plain enumeration).
template <class T, class = void>
struct Caster {
  static constexpr bool bound_class = true;
  static PyObject* cast(T value) {
    PyTypeObject* type = TypeSlot<T>::select ? TypeSlot<T>::select(value) : TypeSlot<T>::type;
    if (!type) return unbound_type_error(typeid(T).name());
    return make_instance(type, std::move(value));
  }
  static bool check(PyObject* o) {
    return TypeSlot<T>::type && PyObject_TypeCheck(o, TypeSlot<T>::type);
  }
  static const char* name() { return TypeSlot<T>::type ? _PyType_Name(TypeSlot<T>::type) : "object"; }
};

template <class T>
inline constexpr bool is_bound_class = requires { Caster<T>::bound_class; };

template <>
struct Caster<bool> {
  static Load load(PyObject* o, bool& out, std::string&) { return load_bool(o, out); }
  static PyObject* cast(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
  static const char* name() { return "bool"; }
};

template <class T>
struct Caster<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Load load(PyObject* o, T& out, std::string&) {
    if constexpr (std::is_signed_v<T>) {
      long long v;
      if (Load r = load_i64(o, v); r != Load::Ok) return r;
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return raise_int_overflow("signed integer");
      out = static_cast<T>(v);
    } else {
      unsigned long long v;
      if (Load r = load_u64(o, v); r != Load::Ok) return r;
      if (v > std::numeric_limits<T>::max()) return raise_int_overflow("unsigned integer");
      out = static_cast<T>(v);
    }
    return Load::Ok;
  }
  static PyObject* cast(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(v);
    else return PyLong_FromUnsignedLongLong(v);
  }
  static const char* name() { return "int"; }
};

template <class T>
struct Caster<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Load load(PyObject* o, T& out, std::string&) {
    double v;
    Load r = load_f64(o, v);
    out = static_cast<T>(v);
    return r;
  }
  static PyObject* cast(T v) { return PyFloat_FromDouble(v); }
  static const char* name() { return "float"; }
};

template <>
struct Caster<std::string> {
  static Load load(PyObject* o, std::string& out, std::string&) {
    std::string_view v;
    Load r = load_str(o, v);
    if (r == Load::Ok) out.assign(v);
    return r;
  }
  static PyObject* cast(const std::string& v) { return cast_str(v); }
  static const char* name() { return "str"; }
};

// Valid for the duration of the call: it points into the argument's own UTF-8 buffer.
template <>
struct Caster<std::string_view> {
  static Load load(PyObject* o, std::string_view& out, std::string&) { return load_str(o, out); }
  static PyObject* cast(std::string_view v) { return cast_str(v); }
  static const char* name() { return "str"; }
};

template <>
struct Caster<const char*> {
  static PyObject* cast(const char* v) { return cast_str(v); }
};

// Raw bytes; accepts only `bytes`.
struct Bytes {
  std::string data;
};

template <>
struct Caster<Bytes> {
  static Load load(PyObject* o, Bytes& out, std::string&);
  static PyObject* cast(const Bytes& v) {
    return PyBytes_FromStringAndSize(v.data.data(), Py_ssize_t(v.data.size()));
  }
  static const char* name() { return "bytes"; }
};

// A byte list: bytes and bytearray byte for byte, or any other sequence of integers 0..255
// element by element (a str is refused). An element out of range raises OverflowError
// "out of range integral type conversion attempted". Returned as a list of ints.
struct ByteList {
  std::vector<uint8_t> data;
  std::string_view view() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

template <>
struct Caster<ByteList> {
  static Load load(PyObject* o, ByteList& out, std::string& why);
  static PyObject* cast(const ByteList& v);
  static const char* name() { return "list"; }
};

// Any Python object, passed through as an owned reference.
template <>
struct Caster<Object> {
  static Load load(PyObject* o, Object& out, std::string&) { out = Object::borrow(o); return Load::Ok; }
  // A null object is None, unless it stands for a Python error already set.
  static PyObject* cast(Object v) {
    if (!v) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    return v.release();
  }
  static const char* name() { return "object"; }
};

template <class T>
struct Caster<std::optional<T>> {
  static Load load(PyObject* o, std::optional<T>& out, std::string& why);
  static PyObject* cast(std::optional<T> v) {
    if (!v) return Py_NewRef(Py_None);
    return Caster<T>::cast(std::move(*v));
  }
  static const char* name() { return Caster<T>::name(); }
};

// Holds one converted argument: the value itself, or for bound classes a pointer to the
// object's own value, so `const Widget&` parameters see the object without a copy.
// `take` gives the value to keep (in a container, a setter's field): the converted value
// itself, or for a bound class a copy, so the Python object keeps what it holds.
template <class T>
struct ArgHolder {
  T value{};
  Load load(PyObject* o, std::string& why) { return Caster<T>::load(o, value, why); }
  T& get() { return value; }
  T take() { return std::move(value); }
};

template <class T>
  requires is_bound_class<T>
struct ArgHolder<T> {
  T* ptr = nullptr;
  Load load(PyObject* o, std::string& why) {
    if (!Caster<T>::check(o)) {
      why = mismatch_text(o, Caster<T>::name());
      return Load::Mismatch;
    }
    ptr = &value_of<T>(o);
    return Load::Ok;
  }
  T& get() { return *ptr; }
  T take() { return *ptr; }
};

template <class T>
Load Caster<std::optional<T>>::load(PyObject* o, std::optional<T>& out, std::string& why) {
  if (o == Py_None) { out.reset(); return Load::Ok; }
  ArgHolder<T> h;
  Load r = h.load(o, why);
  if (r == Load::Ok) out.emplace(h.take());
  return r;
}

// The items of a sequence as an array that stays valid while they convert: a tuple's own,
// or those of a list made for the call (a copy of a list, or of any other sequence). A str or
// bytes is refused: it is a sequence of characters, never of items.
bool sequence_items(PyObject* o, Object& holder, PyObject* const*& items, Py_ssize_t& n);

template <class T>
struct Caster<std::vector<T>> {
  static Load load(PyObject* o, std::vector<T>& out, std::string& why) {
    Object holder;
    PyObject* const* items;
    Py_ssize_t n;
    if (!sequence_items(o, holder, items, n)) {
      if (PyErr_Occurred()) return Load::Raised;
      why = mismatch_text(o, "Sequence");
      return Load::Mismatch;
    }
    out.clear();
    out.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      ArgHolder<T> h;
      if (Load r = h.load(items[i], why); r != Load::Ok) {
        if (r == Load::Mismatch && why.empty()) why = mismatch_text(items[i], Caster<T>::name());
        return r;
      }
      out.push_back(h.take());
    }
    return Load::Ok;
  }
  static PyObject* cast(std::vector<T> v) {
    PyObject* list = PyList_New(Py_ssize_t(v.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* item = Caster<T>::cast(std::move(v[i]));
      if (!item) { Py_DECREF(list); return nullptr; }
      PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
  }
  static const char* name() { return "list"; }
};

template <class Map>
struct MapCaster {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  static Load load(PyObject* o, Map& out, std::string& why) {
    if (!PyDict_Check(o)) { why = mismatch_text(o, "dict"); return Load::Mismatch; }
    out.clear();
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &val)) {
      ArgHolder<K> k;
      ArgHolder<V> v;
      // Name the key or value at fault, not the dict, as the sequence caster does.
      if (Load r = k.load(key, why); r != Load::Ok) {
        if (r == Load::Mismatch && why.empty()) why = mismatch_text(key, Caster<K>::name());
        return r;
      }
      if (Load r = v.load(val, why); r != Load::Ok) {
        if (r == Load::Mismatch && why.empty()) why = mismatch_text(val, Caster<V>::name());
        return r;
      }
      // As in a dict display, a later key standing for the same C++ key wins.
      out.insert_or_assign(k.take(), v.take());
    }
    return Load::Ok;
  }
  static PyObject* cast(Map m) {
    Object dict = Object::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [k, v] : m) {
      Object key = Object::steal(Caster<K>::cast(k));
      Object val = Object::steal(Caster<V>::cast(std::move(v)));
      if (!key || !val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return nullptr;
    }
    return dict.release();
  }
  static const char* name() { return "dict"; }
};

template <class K, class V>
struct Caster<std::map<K, V>> : MapCaster<std::map<K, V>> {};
template <class K, class V>
struct Caster<std::unordered_map<K, V>> : MapCaster<std::unordered_map<K, V>> {};

// Pairs and tuples become Python tuples (return values only).
template <class... Ts>
struct Caster<std::tuple<Ts...>> {
  static PyObject* cast(std::tuple<Ts...> t) {
    return cast_items(std::move(t), std::index_sequence_for<Ts...>{});
  }
  template <size_t... I>
  static PyObject* cast_items(std::tuple<Ts...> t, std::index_sequence<I...>) {
    PyObject* out = PyTuple_New(sizeof...(Ts));
    if (!out) return nullptr;
    bool ok = true;
    ((ok = ok && set(out, I, Caster<std::remove_cvref_t<Ts>>::cast(std::move(std::get<I>(t))))), ...);
    if (!ok) { Py_DECREF(out); return nullptr; }
    return out;
  }
  static bool set(PyObject* tuple, size_t i, PyObject* item) {
    if (!item) return false;
    PyTuple_SET_ITEM(tuple, Py_ssize_t(i), item);
    return true;
  }
};

template <class A, class B>
struct Caster<std::pair<A, B>> {
  static PyObject* cast(std::pair<A, B> p) {
    return Caster<std::tuple<A, B>>::cast(std::tuple<A, B>(std::move(p.first), std::move(p.second)));
  }
};

template <class T>
PyObject* cast(T&& value) {
  return Caster<std::remove_cvref_t<T>>::cast(std::forward<T>(value));
}

}  // namespace zolk::py

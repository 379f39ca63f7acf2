// Owned references to Python objects. Python.h is included here first, as the C API asks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zolk::py {

// One strong reference; null means "no object" (usually: a Python error is set).
class Object {
 public:
  Object() = default;
  static Object steal(PyObject* o) { return Object(o); }
  static Object borrow(PyObject* o) { Py_XINCREF(o); return Object(o); }
  Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
  Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Object& operator=(Object o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Object() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Object(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace zolk::py

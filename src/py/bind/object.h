// Owned references to Python objects. Python.h is included here first, as the C API asks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "platform/exit_work.h"

namespace zolk::py {

namespace detail {
// Whether this thread may give a reference back. Always, but in one case: a daemon thread that
// the finalising interpreter ends (pthread_exit, from the wait for the interpreter's lock inside
// a Python callback) unwinds our frames without that lock, while the main thread tears the
// interpreter down: a reference given back then races with it. Those are let go (the process
// is ending). Until the exit hook has run, this is one relaxed load of a flag of ours: asking
// the interpreter is a call out of the module on every reference given back, the hottest path
// there is. After it, the interpreter is asked whether it is finalising, and only then the lock.
inline bool may_decref() {
  if (!platform::exit_work::ran_from_the_hook()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing() || PyGILState_Check();
#else
  return !_Py_IsFinalizing() || PyGILState_Check();
#endif
}
}  // namespace detail

// One strong reference; null means "no object" (usually: a Python error is set).
class Object {
 public:
  Object() = default;
  static Object steal(PyObject* o) { return Object(o); }
  static Object borrow(PyObject* o) { Py_XINCREF(o); return Object(o); }
  Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
  Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Object& operator=(Object o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Object() {
    if (p_ && detail::may_decref()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Object(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace zolk::py

// The refusal to block inside a running loop, the signal check of a waiting call and the
// deferral of a handler's exception past a result that stands.
#include "py/bind/blocking.h"

namespace zolk::py {

namespace detail {

// Through ensure_can_block, which counts the refusal for py_run's callback check.
Raise refusal() { return runtime_error(platform::runtime::ensure_can_block().error().display()); }

bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

namespace {

struct RaisedException {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
};

// A pending call: returning -1 with the exception set raises it where the interpreter checked.
int raise_stashed(void* stash) {
  auto* raised = static_cast<RaisedException*>(stash);
  PyErr_Restore(raised->type, raised->value, raised->traceback);
  delete raised;
  return -1;
}

}  // namespace

bool raise_at_next_check() {
  auto* raised = new RaisedException{};
  PyErr_Fetch(&raised->type, &raised->value, &raised->traceback);
  if (raised->type && Py_AddPendingCall(&raise_stashed, raised) == 0) return true;
  PyErr_Restore(raised->type, raised->value, raised->traceback);
  delete raised;
  return false;
}

}  // namespace detail

}  // namespace zolk::py

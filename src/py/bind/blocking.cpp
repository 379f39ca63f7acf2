// The refusal to block inside a running loop and the signal check of a waiting call.
#include "py/bind/blocking.h"

namespace zolk::py {

namespace detail {

// Through ensure_can_block, which counts the refusal for py_run's callback check.
Raise refusal() { return runtime_error(platform::runtime::ensure_can_block().error().display()); }

bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

}  // namespace detail

}  // namespace zolk::py

// One binder per subsystem: each declares its Python classes in the registry. The module
// tables in module.cpp decide where each class is bound and in which order.
#pragma once

#include "py/bind/bind.h"

namespace zolk {

void bind_core(py::Registry& r);
void bind_hooks(py::Registry& r);
void bind_database(py::Registry& r);
void bind_protocol(py::Registry& r);
void bind_observability(py::Registry& r);
void bind_module_rpc(py::Registry& r);
void bind_validation(py::Registry& r);
void bind_config(py::Registry& r);
void bind_fs(py::Registry& r);
void bind_log(py::Registry& r);
void bind_queue(py::Registry& r);

}  // namespace zolk

// The binding toolkit: what a subsystem's python.cpp includes to declare its classes.
//
//   void bind_widgets(Registry& r) {
//     r.cls<Widget>("ZOLKWidget", "Widgets with a size and a label.")
//         .init("ZOLKWidget(label, size=None)", [](std::string label, std::optional<uint32_t> size) {
//           return Widget(std::move(label), size.value_or(1));
//         })
//         .prop_rw("label", &Widget::label)
//         .method("grow($self, by)", &Widget::grow)
//         .method("save($self, path)", raises("Failed to save widget: {}", &Widget::save));
//   }
//
// The text signature drives argument binding, the C++ parameter types choose the strict
// converters (casters.h), and a zolk::Result error becomes a RuntimeError with the prefix.
// Binding code converts everything to C++ values before the call, so the code it calls
// never sees a Python object and may hand its work to native threads.
#pragma once

#include "py/bind/casters.h"
#include "py/bind/class.h"
#include "py/bind/function.h"
#include "py/bind/json.h"
#include "py/bind/object.h"

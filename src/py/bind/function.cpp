// The function objects Python calls, and the binding of call arguments to a signature.
//
// Two object types share one layout: `builtin_function` for functions and static methods,
// `method_descriptor`-like `builtin_method` for methods. The latter carries
// Py_TPFLAGS_METHOD_DESCRIPTOR, so `obj.method(x)` is called with `obj` as the first
// argument and no bound-method object is made, as for the interpreter's own methods.
// A method taken as a value (`obj.method` handed to `map`, kept as a callback) becomes a
// `builtin_bound_method`, which holds `self` and calls the record directly, as a builtin's
// bound method does; the interpreter's generic bound method would copy the arguments to
// put `self` in front on every call.
// Covered by tests/python/test_binding.py.
#include "py/bind/function.h"

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <structmember.h>

namespace zolk::py {
namespace {

constexpr size_t kMaxParams = 48;

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionRecord* rec;
};

FunctionRecord& record(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->rec; }

const char* func_name(const FunctionRecord& rec) { return rec.sig.name.c_str(); }

// Matches a keyword to a parameter: by identity first (names are interned and so are most
// keyword names at call sites), then by value.
Py_ssize_t find_param(const FunctionRecord& rec, PyObject* key) {
  const auto& names = rec.param_names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return Py_ssize_t(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (PyUnicode_Compare(names[i], key) == 0) return Py_ssize_t(i);
  return -1;
}

// Fills `bound` with one object per parameter: positionals, then keywords, then defaults.
bool bind_arguments(const FunctionRecord& rec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound) {
  const auto& params = rec.sig.params;
  size_t n = params.size();
  size_t max_positional = 0;
  while (max_positional < n && !params[max_positional].keyword_only) ++max_positional;
  if (size_t(nargs) > max_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 func_name(rec), max_positional, max_positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (size_t i = 0; i < n; ++i) bound[i] = i < size_t(nargs) ? args[i] : nullptr;

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = find_param(rec, key);
    if (i < 0 || params[size_t(i)].positional_only) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_name(rec), key);
      return false;
    }
    if (bound[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", func_name(rec), key);
      return false;
    }
    bound[i] = args[nargs + k];
  }
  for (size_t i = 0; i < n; ++i) {
    if (bound[i]) continue;
    if (!params[i].default_value) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", func_name(rec),
                   params[i].name.c_str(), i + 1);
      return false;
    }
    bound[i] = params[i].default_value.get();
  }
  return true;
}

}  // namespace

PyObject* call_function(const FunctionRecord& rec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // The common case needs no copying: every argument given by position.
  if (!kwnames && size_t(nargs) == rec.sig.params.size()) return rec.impl(rec, self, args);
  std::array<PyObject*, kMaxParams> bound;
  if (!bind_arguments(rec, args, nargs, kwnames, bound.data())) return nullptr;
  return rec.impl(rec, self, bound.data());
}

namespace {

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return call_function(record(callable), nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const FunctionRecord& rec = record(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' of '%s' object needs an argument", func_name(rec),
                 _PyType_Name(rec.owner));
    return nullptr;
  }
  PyObject* self = args[0];
  if (!PyObject_TypeCheck(self, rec.owner)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                 func_name(rec), _PyType_Name(rec.owner), _PyType_Name(Py_TYPE(self)));
    return nullptr;
  }
  return call_function(rec, self, args + 1, nargs - 1, kwnames);
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* function_get_name(PyObject* self, void*) { return cast_str(record(self).sig.name); }
PyObject* function_get_qualname(PyObject* self, void*) { return cast_str(record(self).qualname); }
PyObject* function_get_text_signature(PyObject* self, void*) { return cast_str(record(self).sig.text); }
PyObject* function_get_doc(PyObject* self, void*) {
  const std::string& doc = record(self).doc;
  size_t body = doc.find("\n--\n\n");
  return cast_str(body == std::string::npos ? doc : doc.substr(body + 5));
}

PyObject* function_repr(PyObject* self) {
  const FunctionRecord& rec = record(self);
  if (rec.kind == FunctionRecord::Kind::Method)
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", func_name(rec), _PyType_Name(rec.owner));
  return PyUnicode_FromFormat("<built-in function %s>", func_name(rec));
}

PyObject* make_bound_method(const FunctionRecord& rec, PyObject* self);

// Methods bind like the interpreter's: `obj.method` gives a bound method, the class gives
// the descriptor itself. Functions stored as static methods stay themselves either way.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  const FunctionRecord& rec = record(self);
  // Only reachable by calling __get__ by hand: attribute lookup passes an instance.
  if (!PyObject_TypeCheck(obj, rec.owner)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                 func_name(rec), _PyType_Name(rec.owner), _PyType_Name(Py_TYPE(obj)));
    return nullptr;
  }
  return make_bound_method(rec, obj);
}
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_function_type(const char* name, descrgetfunc get, unsigned extra_flags) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(get)},
      {Py_tp_getset, function_getset},
      {Py_tp_members, function_members},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {0, nullptr},
  };
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                   Py_TPFLAGS_IMMUTABLETYPE | extra_flags;
  PyType_Spec spec = {name, sizeof(FunctionObject), 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* function_type(bool method) {
  static PyTypeObject* plain = make_function_type("builtins.builtin_function", function_descr_get, 0);
  static PyTypeObject* bound = make_function_type("builtins.builtin_method", method_descr_get,
                                                  Py_TPFLAGS_METHOD_DESCRIPTOR);
  return method ? bound : plain;
}

// ---- Bound methods ----
//
// What `[].append` is to `list.append`: the record and `self`, compared by both (`self` by
// identity), hashed by both, with the descriptor's name, qualified name, signature and
// documentation.
// `__text_signature__` keeps "$self", which `inspect.signature` drops because `__self__`
// is set; the type has `__get__` (returning the object itself) so that inspect reads it as
// a builtin. Pickles as `getattr(self, name)`, as the interpreter's bound methods do.

// Starts as a FunctionObject does, so that the function getters read its record.
struct BoundMethodObject {
  FunctionObject function;
  PyObject* self;
  PyObject* weakrefs;
};

BoundMethodObject& bound(PyObject* o) { return *reinterpret_cast<BoundMethodObject*>(o); }

PyObject* bound_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const BoundMethodObject& b = bound(callable);
  return call_function(*b.function.rec, b.self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

int bound_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(bound(o).self);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

int bound_clear(PyObject* o) {
  Py_CLEAR(bound(o).self);
  return 0;
}

void bound_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  if (bound(o).weakrefs) PyObject_ClearWeakRefs(o);
  Py_CLEAR(bound(o).self);
  PyObject_GC_Del(o);
  Py_DECREF(type);
}

PyObject* bound_repr(PyObject* o) {
  const BoundMethodObject& b = bound(o);
  return PyUnicode_FromFormat("<built-in method %s of %s object at %p>", func_name(*b.function.rec),
                              Py_TYPE(b.self)->tp_name, b.self);
}

PyObject* bound_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  bool same = bound(a).function.rec == bound(b).function.rec && bound(a).self == bound(b).self;
  return Py_NewRef((same == (op == Py_EQ)) ? Py_True : Py_False);
}

Py_hash_t bound_hash(PyObject* o) {
  Py_hash_t h = _Py_HashPointer(bound(o).self) ^ _Py_HashPointer(bound(o).function.rec);
  return h == -1 ? -2 : h;
}

PyObject* bound_reduce(PyObject* o, PyObject*) {
  PyObject* getattr = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");  // borrowed
  if (!getattr) {
    PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is missing");
    return nullptr;
  }
  return Py_BuildValue("O(Os)", getattr, bound(o).self, func_name(record(o)));
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(BoundMethodObject, function.vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BoundMethodObject, weakrefs), READONLY, nullptr},
    {"__self__", T_OBJECT, offsetof(BoundMethodObject, self), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* bound_method_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(bound_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(bound_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_methods, bound_methods},
        {Py_tp_members, bound_members},
        {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(bound_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(bound_hash)},
        {0, nullptr},
    };
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Spec spec = {"builtins.builtin_bound_method", sizeof(BoundMethodObject), 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

PyObject* make_bound_method(const FunctionRecord& rec, PyObject* self) {
  PyTypeObject* type = bound_method_type();
  if (!type) return nullptr;
  auto* b = PyObject_GC_New(BoundMethodObject, type);
  if (!b) return nullptr;
  b->function.vectorcall = bound_vectorcall;
  b->function.rec = const_cast<FunctionRecord*>(&rec);
  b->self = Py_NewRef(self);
  b->weakrefs = nullptr;
  PyObject_GC_Track(b);
  return reinterpret_cast<PyObject*>(b);
}

}  // namespace

PyObject* make_function(FunctionRecord* rec) {
  bool method = rec->kind == FunctionRecord::Kind::Method;
  PyTypeObject* type = function_type(method);
  if (!type) return nullptr;
  auto* obj = PyObject_New(FunctionObject, type);
  if (!obj) return nullptr;
  obj->vectorcall = method ? method_vectorcall : function_vectorcall;
  obj->rec = rec;
  return reinterpret_cast<PyObject*>(obj);
}

bool prepare_record(FunctionRecord& rec) {
  if (rec.sig.params.size() > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s(): too many parameters", rec.sig.name.c_str());
    return false;
  }
  rec.param_names.clear();
  for (const Param& p : rec.sig.params) {
    PyObject* name = PyUnicode_InternFromString(p.name.c_str());
    if (!name) return false;
    rec.param_names.push_back(name);
  }
  return true;
}

void raise_argument_error(const FunctionRecord& rec, size_t param, PyObject* arg, std::string& why,
                          const char* expected) {
  if (why.empty()) why = mismatch_text(arg, expected);
  const char* name = param < rec.sig.params.size() ? rec.sig.params[param].name.c_str() : "?";
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, why.c_str());
}

void raise_cpp_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_exception(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

void raise_error(const Error& error, const char* prefix_format) {
  std::string text = error.display();
  if (prefix_format) {
    std::string_view fmt(prefix_format);
    size_t at = fmt.find("{}");
    text = std::string(fmt.substr(0, at)) + text + (at == fmt.npos ? "" : std::string(fmt.substr(at + 2)));
  }
  set_exception(PyExc_RuntimeError, text);
}

void raise(const Raise& r) { set_exception(r.type, r.message); }

void set_exception(PyObject* type, std::string_view message) {
  // Through a str object, so a message holding NUL or odd bytes arrives whole.
  Object text = Object::steal(cast_str(message));
  if (text) PyErr_SetObject(type, text.get());
}

}  // namespace zolk::py

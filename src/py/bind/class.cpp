// Creation of the declared classes as heap types, construction through tp_new, and the
// lookup the module tables place them by. Covered by tests/python/test_binding.py and
// tests/python/test_module.py.
#include "py/bind/class.h"

#include <cstring>
#include <unordered_map>

namespace zolk::py {
namespace {

// Constructors by class; a Python subclass finds its base's constructor through tp_base.
std::unordered_map<PyTypeObject*, FunctionRecord*>& constructors() {
  // The map is heap-allocated and never destroyed, so lookups made while static objects are being
  // torn down still find it.
  static auto* map = new std::unordered_map<PyTypeObject*, FunctionRecord*>();
  return *map;
}

// Walks from the called type up through tp_base. A Python subclass of a bound class has no entry
// of its own, so it uses the nearest ancestor's constructor: for `class Sub(ZOLKWidget)` the
// record is found one step up. The actual type, not that ancestor, is passed on to the call.
PyObject* instance_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  FunctionRecord* rec = nullptr;
  for (PyTypeObject* t = type; t && !rec; t = t->tp_base) {
    auto it = constructors().find(t);
    if (it != constructors().end()) rec = it->second;
  }
  if (!rec) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", _PyType_Name(type));
    return nullptr;
  }
  // Bring the call into vectorcall form: positionals, then keyword values, with their names.
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  // `flat` holds borrowed references, which stay alive because the caller keeps args and kwargs
  // for the whole call. For example, `f(1, 2, size=3)` gives nargs 2 and nkw 1, so flat is [1, 2,
  // 3] and kwnames is ("size",).
  std::vector<PyObject*> flat(size_t(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[size_t(i)] = PyTuple_GET_ITEM(args, i);
  Object kwnames;
  if (nkw) {
    kwnames = Object::steal(PyTuple_New(nkw));
    if (!kwnames) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key gets a new one; the tuple itself is
      // released by `kwnames` after the call.
      PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
      flat[size_t(nargs + k++)] = value;
    }
  }
  return call_function(*rec, reinterpret_cast<PyObject*>(type), flat.data(), nargs, kwnames.get());
}

// The closure is the PropertyRecord that create stores in the getset definition.
PyObject* property_getter(PyObject* self, void* closure) {
  auto* p = static_cast<PropertyRecord*>(closure);
  return p->get(*p, self);
}

int property_setter(PyObject* self, PyObject* value, void* closure) {
  auto* p = static_cast<PropertyRecord*>(closure);
  // A null value means `del obj.attr`.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!p->set) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", p->name.c_str(),
                 _PyType_Name(Py_TYPE(self)));
    return -1;
  }
  return p->set(*p, self, value);
}

// The record's doc begins with the text signature, ended by "\n--\n\n", and only that part is
// parsed. The signature must agree with the callable: "grow($self, by)" needs a Method with arity
// 1, and any mismatch raises SystemError.
bool prepare(FunctionRecord& rec, PyTypeObject* owner, const std::string& class_name) {
  std::string_view sig(rec.doc);
  sig = sig.substr(0, sig.find("\n--\n\n"));
  if (!parse_signature(sig, rec.sig)) return false;
  rec.owner = owner;
  rec.qualname = class_name + "." + rec.sig.name;
  bool wants_self = rec.kind == FunctionRecord::Kind::Method;
  if (rec.sig.has_self != wants_self || rec.sig.params.size() != rec.arity) {
    PyErr_Format(PyExc_SystemError, "%s: text signature does not match the bound callable",
                 std::string(sig).c_str());
    return false;
  }
  return prepare_record(rec);
}

// Takes ownership of `value` and releases it on success and on failure alike; a null value means
// its maker already failed with an error set.
bool add_attr(PyTypeObject* type, const char* name, PyObject* value) {
  if (!value) return false;
  // Through setattr, so that dunder methods also fill the type's slots.
  int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace

// Uses value_name when one is set, otherwise the property's name, in the dispatcher's "argument
// '{name}': {why}" form.
void raise_property_error(const PropertyRecord& p, PyObject* value, std::string& why, const char* expected) {
  if (why.empty()) why = mismatch_text(value, expected);
  const std::string& arg = p.value_name.empty() ? p.name : p.value_name;
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", arg.c_str(), why.c_str());
}

PyObject* match_args(const std::vector<std::string>& names) {
  PyObject* t = PyTuple_New(Py_ssize_t(names.size()));
  if (!t) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_InternFromString(names[i].c_str());
    // Dropping the partly filled tuple also releases the names already stored in it.
    if (!s) { Py_DECREF(t); return nullptr; }
    PyTuple_SET_ITEM(t, Py_ssize_t(i), s);
  }
  return t;
}

// The key defaults to the name. `spec_name` lives in the heap-held ClassSpec because tp_name is
// later pointed into it, and the returned pointer stays valid as specs_ grows.
ClassSpec* Registry::add(const char* name, const char* doc, Subclassing sub, const char* key) {
  auto s = std::make_unique<ClassSpec>();
  s->name = name;
  s->key = key ? key : name;
  s->spec_name = std::string("builtins.") + name;
  s->doc = doc;
  s->subclassing = sub;
  specs_.push_back(std::move(s));
  return specs_.back().get();
}

bool Registry::create(ClassSpec& s) {
  // The documentation starts with the constructor's text signature, when there is one.
  std::string doc = s.ctor ? s.ctor->doc + s.doc : s.doc;
  std::vector<PyType_Slot> slots;
  if (s.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(s.dealloc)});
  if (s.ctor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(instance_new)});
  // No documentation at all leaves __doc__ None, as for a Python class without a docstring.
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (s.subclassing == subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (!s.ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{s.spec_name.c_str(), int(s.basicsize), 0, flags, slots.data()};
  Object bases;
  // With no declared base, `bases` stays null and the type derives from object.
  if (s.base) bases = Object::steal(PyTuple_Pack(1, s.base->type));
  s.type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
  if (!s.type) return false;
  // Created as "builtins.<name>", which sets __module__ without the interpreter's warning
  // about a module-less type; then the bare name, so the class reads <class 'ZOLKWidget'>.
  s.type->tp_name = s.spec_name.c_str() + std::strlen("builtins.");

  if (s.ctor) {
    // The constructor is prepared only once the type exists, so its owner can be set, and is then
    // registered under the new type.
    if (!prepare(*s.ctor, s.type, s.name)) return false;
    constructors()[s.type] = s.ctor;
  }
  for (FunctionRecord* f : s.functions) {
    if (!prepare(*f, s.type, s.name)) return false;
    PyObject* fn = make_function(f);
    if (!add_attr(s.type, f->sig.name.c_str(), fn)) return false;
  }
  for (PropertyRecord* p : s.properties) {
    // The definition is kept in the record because the descriptor keeps a pointer to it.
    p->def = {p->name.c_str(), property_getter, property_setter, p->doc.empty() ? nullptr : p->doc.c_str(), p};
    PyObject* descr = PyDescr_NewGetSet(s.type, &p->def);
    if (!descr || PyDict_SetItemString(s.type->tp_dict, p->name.c_str(), descr) < 0) {
      Py_XDECREF(descr);
      return false;
    }
    Py_DECREF(descr);
  }
  for (auto& hook : s.on_created) hook(s.type);
  return true;
}

bool Registry::create_types() {
  // Specs whose type already exists are skipped, so only classes not yet created are built.
  for (auto& s : specs_)
    if (!s->type && !create(*s)) return false;
  // Attributes last: they may name classes declared after their owner (variant classes).
  for (auto& s : specs_) {
    for (auto& [name, make] : s->attrs)
      if (!add_attr(s->type, name.c_str(), make(s->type))) return false;
    // Clearing the attribute makers means a later call does not add them again.
    s->attrs.clear();
  }
  for (auto& s : specs_) {
    // The immutable flag comes last because afterwards setting attributes on the type fails;
    // PyType_Modified refreshes the interpreter's cached view of the type.
    s->type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(s->type);
  }
  return true;
}

bool Registry::declares(std::string_view key) const {
  for (const auto& s : specs_)
    if (s->key == key) return true;
  return false;
}

std::vector<DeclaredClass> Registry::declarations() const {
  std::vector<DeclaredClass> out;
  for (const auto& s : specs_)
    out.push_back({s->key, s->cpp_type, s->base == nullptr});
  return out;
}

// A linear scan that returns null both for an unknown key and for a declared class not yet
// created.
PyTypeObject* Registry::find(std::string_view key) const {
  for (const auto& s : specs_)
    if (s->key == key) return s->type;
  return nullptr;
}

}  // namespace zolk::py

// Declaring Python classes: ClassDef<T> collects a class's constructor, methods, properties
// and class attributes; the Registry creates every declared class at once, in declaration
// order, as builtins heap types (final unless declared subclassable, not instantiable
// without a constructor). Plain enumerations and enumerations with data are classes too:
// see `enumeration`, `data_enum` and `variant`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/function.h"
#include "py/registration.h"

namespace zolk::py {

struct PropertyRecord {
  std::string name;
  PyObject* (*get)(const PropertyRecord&, PyObject* self) = nullptr;
  int (*set)(const PropertyRecord&, PyObject* self, PyObject* value) = nullptr;
  void* getter = nullptr;  // the callables, owned for the life of the process
  void* setter = nullptr;
  PyGetSetDef def{};       // stable storage for the descriptor
  std::string value_name{};  // the setter's argument in TypeError texts; the name when empty
  std::string doc{};         // the property's __doc__; None when empty
};

enum class Subclassing { Final, Allowed };
inline constexpr Subclassing final_ = Subclassing::Final;
inline constexpr Subclassing subclassable = Subclassing::Allowed;

struct ClassSpec {
  std::string key;        // how the module tables find the class; usually its name
  std::string name;       // Python name
  std::string spec_name;  // "builtins.<name>"; the interpreter keeps pointers into it
  std::string doc;
  Subclassing subclassing = final_;
  const std::type_info* cpp_type = nullptr;  // what its objects hold; null for variants
  Py_ssize_t basicsize = sizeof(PyObject);
  destructor dealloc = nullptr;
  ClassSpec* base = nullptr;
  FunctionRecord* ctor = nullptr;
  std::vector<FunctionRecord*> functions;
  std::vector<PropertyRecord*> properties;
  // Class attributes, made once the class exists (enumeration members are its instances).
  std::vector<std::pair<std::string, std::function<PyObject*(PyTypeObject*)>>> attrs;
  std::vector<std::function<void(PyTypeObject*)>> on_created;
  PyTypeObject* type = nullptr;
};

void raise_property_error(const PropertyRecord& p, PyObject* value, std::string& why, const char* expected);

template <class T, class G>
PyObject* property_get(const PropertyRecord& p, PyObject* self) {
  G& g = *static_cast<G*>(p.getter);
  try {
    using R = std::remove_cvref_t<decltype(std::invoke(g, value_of<T>(self)))>;
    return Returns<R>::cast(nullptr, R(std::invoke(g, value_of<T>(self))));
  } catch (...) {
    raise_cpp_exception();
    return nullptr;
  }
}

template <class T, class S, class V>
int property_set(const PropertyRecord& p, PyObject* self, PyObject* value) {
  ArgHolder<V> h;
  std::string why;
  Load r = h.load(value, why);
  if (r != Load::Ok) {
    if (r == Load::Mismatch) raise_property_error(p, value, why, Caster<V>::name());
    return -1;
  }
  S& s = *static_cast<S*>(p.setter);
  try {
    if constexpr (std::is_member_object_pointer_v<S>) {
      value_of<T>(self).*s = h.take();
    } else {
      using R = decltype(std::invoke(s, value_of<T>(self), h.take()));
      if constexpr (std::is_void_v<R>) {
        std::invoke(s, value_of<T>(self), h.take());
      } else {
        Object ok = Object::steal(Returns<R>::cast(nullptr, std::invoke(s, value_of<T>(self), h.take())));
        if (!ok) return -1;
      }
    }
  } catch (...) {
    raise_cpp_exception();
    return -1;
  }
  return 0;
}

template <class M>
struct MemberType;
template <class C, class V>
struct MemberType<V C::*> { using type = V; };

template <class S>
struct SetterValue { using type = std::remove_cvref_t<std::tuple_element_t<1, ArgsOf<S>>>; };
template <class S>
  requires std::is_member_object_pointer_v<S>
struct SetterValue<S> { using type = typename MemberType<S>::type; };

template <class T>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class T>
class ClassDef {
 public:
  explicit ClassDef(ClassSpec* spec) : s_(spec) {}
  ClassSpec* spec() const { return s_; }

  // The constructor: a callable returning T (or Result<T>, Checked<T>). Its text signature
  // becomes the head of the class's documentation.
  template <class F>
  ClassDef& init(const char* sig, F f) {
    s_->ctor = named(make_record<FunctionRecord::Kind::Constructor>(std::move(f)), sig);
    return *this;
  }

  // A method: the callable's first parameter is the object (T&, const T&, or a member
  // function). The signature starts with $self: "grow($self, by)".
  template <class F>
  ClassDef& method(const char* sig, F f, const char* doc = nullptr) {
    s_->functions.push_back(named(make_record<FunctionRecord::Kind::Method>(std::move(f)), sig, doc));
    return *this;
  }

  template <class F>
  ClassDef& static_method(const char* sig, F f, const char* doc = nullptr) {
    s_->functions.push_back(named(make_record<FunctionRecord::Kind::Function>(std::move(f)), sig, doc));
    return *this;
  }

  // A read-only property from a getter (const T&) -> V, or a data member pointer.
  template <class G>
  ClassDef& prop_ro(const char* name, G g) {
    auto* p = new PropertyRecord{name};
    p->getter = new G(std::move(g));
    p->get = &property_get<T, G>;
    s_->properties.push_back(p);
    return *this;
  }

  // A read-write property: getter and setter (T&, V), or one data member pointer for both.
  template <class G, class S>
  ClassDef& prop_rw(const char* name, G g, S s) {
    prop_ro(name, std::move(g));
    PropertyRecord* p = s_->properties.back();
    p->setter = new S(std::move(s));
    p->set = &property_set<T, S, typename SetterValue<S>::type>;
    return *this;
  }
  template <class M>
    requires std::is_member_object_pointer_v<M>
  ClassDef& prop_rw(const char* name, M member) {
    return prop_rw(name, member, member);
  }

  // Names the value of the last property's setter in its TypeError ("argument 'value': ..."),
  // where a class wants the setter's parameter named rather than the property.
  ClassDef& setter_arg(const char* value_name) {
    s_->properties.back()->value_name = value_name;
    return *this;
  }

  // Documents the last property declared.
  ClassDef& prop_doc(const char* doc) {
    s_->properties.back()->doc = doc;
    return *this;
  }

  template <class F>
  ClassDef& str(F f) { return method("__str__($self)", std::move(f)); }
  template <class F>
  ClassDef& repr(F f) { return method("__repr__($self)", std::move(f)); }

  // A class attribute made when the class is created; `make` returns a new reference.
  ClassDef& attr(std::string name, std::function<PyObject*(PyTypeObject*)> make) {
    s_->attrs.emplace_back(std::move(name), std::move(make));
    return *this;
  }

  // Fields of a variant of an enumeration with data (see Registry::variant).
  // Positional: `_0`, `_1`... with __len__ and __getitem__; named: one property each.
  template <class... G>
  ClassDef& tuple_fields(G... getters);
  template <class... G>
  ClassDef& named_fields(std::vector<const char*> names, G... getters);

 private:
  FunctionRecord* named(FunctionRecord* rec, const char* sig, const char* doc = nullptr) {
    rec->doc = std::string(sig) + "\n--\n\n" + (doc ? doc : "");
    return rec;
  }
  ClassSpec* s_;
};

PyObject* match_args(const std::vector<std::string>& names);

template <class T>
template <class... G>
ClassDef<T>& ClassDef<T>::tuple_fields(G... getters) {
  constexpr size_t n = sizeof...(G);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("_" + std::to_string(i));
  size_t i = 0;
  (prop_ro(names[i++].c_str(), getters), ...);
  method("__len__($self)", [](const T&) { return n; });
  method("__getitem__($self, idx)", [getters...](const T& v, size_t idx) -> Checked<Object> {
    if (idx >= n) return index_error("tuple index out of range");
    Object out;
    size_t k = 0;
    ((k++ == idx ? void(out = Object::steal(cast(std::invoke(getters, v)))) : void()), ...);
    return out;
  });
  attr("__match_args__", [names](PyTypeObject*) { return match_args(names); });
  return *this;
}

template <class T>
template <class... G>
ClassDef<T>& ClassDef<T>::named_fields(std::vector<const char*> names, G... getters) {
  size_t i = 0;
  (prop_ro(names[i++], getters), ...);
  std::vector<std::string> owned(names.begin(), names.end());
  attr("__match_args__", [owned](PyTypeObject*) { return match_args(owned); });
  return *this;
}

// The variant classes of an enumeration with data, indexed by the value's variant number.
template <class T>
struct Variants {
  static inline std::vector<PyTypeObject*> types;
  static inline size_t (*index)(const T&) = nullptr;
  static PyTypeObject* select(const T& v) {
    size_t i = index(v);
    return i < types.size() && types[i] ? types[i] : TypeSlot<T>::type;
  }
};

class Registry {
 public:
  // A class backed by the C++ type T; its objects hold a T.
  template <class T>
  ClassDef<T> cls(const char* name, const char* doc, Subclassing sub = final_, const char* key = nullptr) {
    ClassSpec* s = add(name, doc, sub, key);
    s->cpp_type = &typeid(T);
    s->basicsize = sizeof(Instance<T>);
    s->dealloc = &instance_dealloc<T>;
    s->on_created.push_back([](PyTypeObject* t) { TypeSlot<T>::type = t; });
    return ClassDef<T>(s);
  }

  // A plain enumeration: members are class attributes holding instances, `int()` gives the
  // declaration index, repr (and str, unless replaced) read "Class.Member". Values returned
  // by methods are new objects; equality is identity.
  template <class E>
  ClassDef<E> enumeration(const char* name, const char* doc, std::vector<const char*> members) {
    ClassDef<E> def = cls<E>(name, doc);
    auto labels = std::make_shared<std::vector<std::string>>();
    for (const char* m : members) labels->push_back(std::string(name) + "." + m);
    def.method("__int__($self)", [](E v) { return static_cast<long long>(v); });
    def.repr([labels](E v) { return label_at(*labels, size_t(v)); });
    def.str([labels](E v) { return label_at(*labels, size_t(v)); });
    for (size_t i = 0; i < members.size(); ++i)
      def.attr(members[i], [i](PyTypeObject* t) { return make_instance(t, static_cast<E>(i)); });
    return def;
  }

  // The base class of an enumeration with data: subclassable, not instantiable; `index`
  // gives a value's variant number, which picks the class of objects made from C++ values.
  template <class T>
  ClassDef<T> data_enum(const char* name, const char* doc, size_t (*index)(const T&)) {
    ClassDef<T> def = cls<T>(name, doc, subclassable);
    Variants<T>::index = index;
    TypeSlot<T>::select = &Variants<T>::select;
    return def;
  }

  // One variant class `Base_Variant`: final, derived from the base, documented by its
  // constructor's signature alone, and bound as the base's class attribute `Variant`.
  template <class T, class F>
  ClassDef<T> variant(ClassDef<T> base, const char* variant, size_t number, const char* ctor_sig, F ctor) {
    std::string name = base.spec()->name + "_" + variant;
    ClassSpec* s = add(name.c_str(), "", final_, nullptr);
    s->base = base.spec();
    s->basicsize = sizeof(Instance<T>);
    s->dealloc = &instance_dealloc<T>;
    s->on_created.push_back([number](PyTypeObject* t) {
      if (Variants<T>::types.size() <= number) Variants<T>::types.resize(number + 1);
      Variants<T>::types[number] = t;
    });
    base.attr(variant, [s](PyTypeObject*) { return Py_NewRef(reinterpret_cast<PyObject*>(s->type)); });
    ClassDef<T> def(s);
    def.init(ctor_sig, std::move(ctor));
    return def;
  }

  // Creates every declared class, in declaration order. False with a Python error set.
  bool create_types();

  // The class declared under `key`, or null.
  PyTypeObject* find(std::string_view key) const;

  // Whether a class is declared under `key`.
  bool declares(std::string_view key) const;
  // The declared classes, in declaration order, for the checks of registration.h.
  std::vector<DeclaredClass> declarations() const;

 private:
  static std::string label_at(const std::vector<std::string>& labels, size_t i) {
    return i < labels.size() ? labels[i] : std::string("?");
  }
  ClassSpec* add(const char* name, const char* doc, Subclassing sub, const char* key);
  bool create(ClassSpec& s);

  std::vector<std::unique_ptr<ClassSpec>> specs_;
};

}  // namespace zolk::py

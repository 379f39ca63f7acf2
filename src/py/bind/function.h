// Callables exposed to Python: one FunctionRecord per function, method or constructor, and
// the templates that turn a C++ callable into its dispatcher.
//
// A call arrives through vectorcall (function.cpp): the arguments are bound to the
// signature's parameters (positional, keyword, defaults) into one flat array, then the
// record's `impl` converts each to its C++ parameter type, calls the callable and converts
// the result. Errors cross as values: a zolk::Result error becomes RuntimeError (with the
// record's prefix, if any) and a Raise becomes the exception it names.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "py/bind/casters.h"
#include "py/bind/signature.h"

namespace zolk::py {

// A Python exception as a value: what a binding lambda returns to raise ValueError and kin.
struct Raise {
  PyObject* type;
  std::string message;
};
inline Raise value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
inline Raise type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
inline Raise runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
inline Raise index_error(std::string m) { return {PyExc_IndexError, std::move(m)}; }
inline Raise key_error(std::string m) { return {PyExc_KeyError, std::move(m)}; }

// A value, or a Python exception to raise.
template <class T>
class Checked {
 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Checked(Raise r) : v_(std::in_place_index<1>, std::move(r)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  Raise& raise() { return std::get<1>(v_); }

 private:
  std::variant<T, Raise> v_;
};

template <>
class Checked<void> {
 public:
  Checked() = default;
  Checked(Raise r) : r_(std::move(r)) {}
  bool ok() const { return !r_.type; }
  Raise& raise() { return r_; }

 private:
  Raise r_{nullptr, {}};
};

// Sets the Python exception for an error: RuntimeError with the display text, after a
// prefix when one is given ("Failed to save widget: {}").
void raise_error(const Error& error, const char* prefix_format = nullptr);
void raise(const Raise& r);
void set_exception(PyObject* type, std::string_view message);

// Marks a callable whose zolk::Result errors are raised with a prefix naming the operation.
template <class F>
struct Raising {
  const char* format;
  F f;
};
template <class F>
Raising<F> raises(const char* format, F f) { return {format, std::move(f)}; }

struct FunctionRecord;
using Impl = PyObject* (*)(const FunctionRecord&, PyObject* self, PyObject* const* args);

struct FunctionRecord {
  enum class Kind { Function, Method, Constructor };
  Kind kind = Kind::Function;
  Signature sig;
  std::string qualname;     // "ZOLKWidget.grow"
  std::string doc;          // "grow($self, by)\n--\n\n" followed by the documentation
  Impl impl = nullptr;
  void* functor = nullptr;  // the callable, owned for the life of the process
  const char* error_prefix = nullptr;
  size_t arity = 0;                    // Python-visible C++ parameters, checked against `sig`
  PyTypeObject* owner = nullptr;       // methods: the class whose objects `self` must be
  std::vector<PyObject*> param_names;  // interned, for keyword matching
};

// The function objects Python sees; `method` ones bind like builtin methods. The record's
// signature must be parsed; the record lives as long as the process.
PyObject* make_function(FunctionRecord* rec);

// Checks a record whose `sig` is parsed and interns its parameter names for keyword lookup.
bool prepare_record(FunctionRecord& rec);

// Binds and dispatches a call given in vectorcall form (constructors use it from tp_new).
PyObject* call_function(const FunctionRecord& rec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

// ---- Callable traits: the parameter list of a lambda, function or member function ----

template <class F>
struct Traits : Traits<decltype(&F::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> { using Ret = R; using Args = std::tuple<A...>; };
template <class R, class... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> { using Ret = R; using Args = std::tuple<C&, A...>; using Lambda = std::tuple<A...>; };
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> { using Ret = R; using Args = std::tuple<const C&, A...>; using Lambda = std::tuple<A...>; };
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) noexcept> : Traits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const noexcept> : Traits<R (C::*)(A...) const> {};

// For a lambda (a class with operator()), the parameters are those of operator() alone.
template <class F>
struct CallArgs { using type = typename Traits<F>::Args; };
template <class F>
  requires requires { &F::operator(); }
struct CallArgs<F> { using type = typename Traits<decltype(&F::operator())>::Lambda; };

template <class F>
using ArgsOf = typename CallArgs<F>::type;
template <class F>
using RetOf = typename Traits<F>::Ret;

// ---- Result conversion ----

// `prefix` is the format that names the failed operation, or null for the bare display text.
template <class R>
struct Returns {
  static PyObject* cast(const char*, R&& r) { return Caster<std::remove_cvref_t<R>>::cast(std::move(r)); }
};
template <class T>
struct Returns<Result<T>> {
  static PyObject* cast(const char* prefix, Result<T>&& r) {
    if (!r.ok()) { raise_error(r.error(), prefix); return nullptr; }
    if constexpr (std::is_void_v<T>) return Py_NewRef(Py_None);
    else return Returns<T>::cast(prefix, std::move(r).value());
  }
};
template <class T>
struct Returns<Checked<T>> {
  static PyObject* cast(const char* prefix, Checked<T>&& r) {
    if (!r.ok()) { raise(r.raise()); return nullptr; }
    if constexpr (std::is_void_v<T>) return Py_NewRef(Py_None);
    else return Returns<T>::cast(prefix, std::move(r.value()));
  }
};

// Unwraps a constructor's result into the value to store, or raises.
template <class R>
struct Unwrap {
  using type = R;
  static bool ok(const FunctionRecord&, R&) { return true; }
  static R&& take(R& r) { return std::move(r); }
};
template <class T>
struct Unwrap<Result<T>> {
  using type = T;
  static bool ok(const FunctionRecord& rec, Result<T>& r) {
    if (!r.ok()) raise_error(r.error(), rec.error_prefix);
    return r.ok();
  }
  static T&& take(Result<T>& r) { return std::move(r.value()); }
};
template <class T>
struct Unwrap<Checked<T>> {
  using type = T;
  static bool ok(const FunctionRecord&, Checked<T>& r) {
    if (!r.ok()) raise(r.raise());
    return r.ok();
  }
  static T&& take(Checked<T>& r) { return std::move(r.value()); }
};

// ---- Dispatch ----

void raise_argument_error(const FunctionRecord& rec, size_t param, PyObject* arg, std::string& why,
                          const char* expected);
void raise_cpp_exception();

template <class Tuple>
struct Holders;
template <class... A>
struct Holders<std::tuple<A...>> {
  using type = std::tuple<ArgHolder<std::remove_cvref_t<A>>...>;
};

template <class Holder, class A>
bool load_arg(const FunctionRecord& rec, size_t param, Holder& h, PyObject* arg) {
  std::string why;
  Load r = h.load(arg, why);
  if (r == Load::Ok) return true;
  if (r == Load::Mismatch) raise_argument_error(rec, param, arg, why, Caster<std::remove_cvref_t<A>>::name());
  return false;
}

// Converts args[0..n) into the callable's parameters (after `self`, when it has one),
// calls it and hands the result to `done`.
template <class F, bool HasSelf, class Done>
PyObject* call_with(const FunctionRecord& rec, PyObject* self, PyObject* const* args, Done done) {
  using All = ArgsOf<F>;
  constexpr size_t skip = HasSelf ? 1 : 0;
  return [&]<size_t... I>(std::index_sequence<I...>) -> PyObject* {
    using Rest = std::tuple<std::tuple_element_t<I + skip, All>...>;
    typename Holders<Rest>::type holders;
    bool ok = (load_arg<std::tuple_element_t<I, typename Holders<Rest>::type>, std::tuple_element_t<I, Rest>>(
                   rec, I, std::get<I>(holders), args[I]) && ...);
    if (!ok) return nullptr;
    F& f = *static_cast<F*>(rec.functor);
    try {
      if constexpr (HasSelf) {
        using SelfT = std::remove_cvref_t<std::tuple_element_t<0, All>>;
        return done([&] { return std::invoke(f, value_of<SelfT>(self), std::get<I>(holders).get()...); });
      } else {
        return done([&] { return std::invoke(f, std::get<I>(holders).get()...); });
      }
    } catch (abi::__forced_unwind&) {
      throw;  // a thread the finalising interpreter ends (see may_decref in object.h): it must unwind
    } catch (...) {
      raise_cpp_exception();
      return nullptr;
    }
  }(std::make_index_sequence<std::tuple_size_v<All> - skip>{});
}

template <class F, bool HasSelf>
PyObject* dispatch(const FunctionRecord& rec, PyObject* self, PyObject* const* args) {
  return call_with<F, HasSelf>(rec, self, args, [&](auto call) -> PyObject* {
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
      call();
      return Py_NewRef(Py_None);
    } else {
      return Returns<R>::cast(rec.error_prefix, call());
    }
  });
}

// Constructors: `self` is the class being instantiated (a subclass, possibly).
template <class F>
PyObject* construct(const FunctionRecord& rec, PyObject* type, PyObject* const* args) {
  return call_with<F, false>(rec, nullptr, args, [&](auto call) -> PyObject* {
    auto r = call();
    using U = Unwrap<decltype(r)>;
    if (!U::ok(rec, r)) return nullptr;
    return make_instance(reinterpret_cast<PyTypeObject*>(type), U::take(r));
  });
}

template <FunctionRecord::Kind kind, class F>
Impl impl_for();

template <FunctionRecord::Kind kind, class F>
FunctionRecord* fill_record(FunctionRecord* rec, F f) {
  rec->functor = new F(std::move(f));
  rec->impl = impl_for<kind, F>();
  rec->arity = std::tuple_size_v<ArgsOf<F>> - (kind == FunctionRecord::Kind::Method ? 1 : 0);
  return rec;
}

template <FunctionRecord::Kind kind, class F>
Impl impl_for() {
  if constexpr (kind == FunctionRecord::Kind::Constructor) return &construct<F>;
  else if constexpr (kind == FunctionRecord::Kind::Method) return &dispatch<F, true>;
  else return &dispatch<F, false>;
}

// Builds the record for a callable; `kind` decides whether the first C++ parameter is self.
// A callable wrapped by `raises` carries its error prefix into the record.
template <FunctionRecord::Kind kind, class F>
FunctionRecord* make_record(F f) {
  auto* rec = new FunctionRecord();
  rec->kind = kind;
  if constexpr (requires { f.format; f.f; }) {
    rec->error_prefix = f.format;
    return fill_record<kind>(rec, std::move(f.f));
  } else {
    return fill_record<kind>(rec, std::move(f));
  }
}

}  // namespace zolk::py

// The Python face of the ground layer: the error type (ZOLKError and its 28 variant classes)
// and the lock error. Covered by tests/python/test_errors.py.
#include <cctype>
#include <string>

#include "core/error.h"
#include "core/lock.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using py::ClassDef;

// Puts an underscore before each upper-case letter except a leading one and lowers it, so
// "DeviceNotFound" becomes "device_not_found" and "HttpClientError" becomes "http_client_error".
std::string snake_case(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += char(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Passed to data_enum as the way to tell which variant an Error is: its position in ErrorKind,
// which is also the variant number given to each class below.
size_t kind_index(const Error& e) { return static_cast<size_t>(e.kind()); }

// Answers with the empty text when the Error holds fewer fields than asked, so a getter never
// reads past the stored texts.
std::string field(const Error& e, size_t i) { return i < e.fields().size() ? e.fields()[i] : std::string(); }

void bind_variant(py::Registry& r, ClassDef<Error>& base, ErrorKind kind) {
  // The signature names the table's fields; a kind without named fields takes one positional "_0",
  // giving "ZOLKError_Io(_0)" or "ZOLKError_DeviceAllocationFailed(device_id, reason)".
  std::string name(Error::kind_name(kind));
  const auto& fields = Error::field_names(kind);
  std::string sig = "ZOLKError_" + name + "(";
  for (size_t i = 0; i < fields.size(); ++i) sig += (i ? ", " : "") + std::string(fields[i]);
  sig += fields.empty() ? "_0)" : ")";
  const size_t number = static_cast<size_t>(kind);

  // Its fields are the module names themselves, so the constructor takes a list and the one named
  // field "modules" returns every field.
  if (kind == ErrorKind::CircularDependency) {
    r.variant(base, name.c_str(), number, sig.c_str(),
              [](std::vector<std::string> modules) { return Error::circular_dependency(std::move(modules)); })
        .named_fields({"modules"}, [](const Error& e) { return e.fields(); });
  } else if (fields.empty()) {
    // One unnamed text, shown to Python as the single tuple field.
    r.variant(base, name.c_str(), number, sig.c_str(), [kind](std::string text) { return Error(kind, std::move(text)); })
        .tuple_fields([](const Error& e) { return field(e, 0); });
  } else if (fields.size() == 1) {
    r.variant(base, name.c_str(), number, sig.c_str(),
              [kind](std::string a) { return Error(kind, std::vector<std::string>{std::move(a)}); })
        .named_fields({fields[0].data()}, [](const Error& e) { return field(e, 0); });
  } else {
    // The table gives named kinds at most two fields, so this branch takes exactly two texts and
    // exposes them in table order.
    r.variant(base, name.c_str(), number, sig.c_str(),
              [kind](std::string a, std::string b) {
                return Error(kind, std::vector<std::string>{std::move(a), std::move(b)});
              })
        .named_fields({fields[0].data(), fields[1].data()}, [](const Error& e) { return field(e, 0); },
                      [](const Error& e) { return field(e, 1); });
  }
}

void bind_error(py::Registry& r) {
  auto base = r.data_enum<Error>(
      "ZOLKError",
      "Core error type for ZOLK. Each variant is a class of its own (ZOLKError.Io is ZOLKError_Io); "
      "objects are plain values made by Python code, not exceptions.",
      &kind_index);
  // Makes a one-text constructor fixed to a kind, so the five static makers share one shape;
  // "from_str" builds an Other error.
  auto factory = [](ErrorKind kind) { return [kind](std::string message) { return Error(kind, std::move(message)); }; };
  base.static_method("from_str(message)", factory(ErrorKind::Other), "An Other error holding the message.")
      .static_method("io(message)", factory(ErrorKind::Io), "An Io error holding the message.")
      .static_method("serde(message)", factory(ErrorKind::Serde), "A Serde error holding the message.")
      .static_method("config(message)", factory(ErrorKind::Config), "A Config error holding the message.")
      .static_method("hook(message)", factory(ErrorKind::Hook), "A Hook error holding the message.")
      .str([](const Error& e) { return e.display(); })
      .repr([](const Error& e) { return e.debug(); });
  // One predicate per variant but the last: FrameError has none.
  for (int k = 0; k < kErrorKindCount - 1; ++k) {
    auto kind = static_cast<ErrorKind>(k);
    // For instance "is_device_not_found($self)"; each predicate compares the held kind with the
    // one captured here.
    std::string sig = "is_" + snake_case(Error::kind_name(kind)) + "($self)";
    std::string doc = "True if this error is the " + std::string(Error::kind_name(kind)) + " variant.";
    base.method(sig.c_str(), [kind](const Error& e) { return e.kind() == kind; }, doc.c_str());
  }
  // All 28 kinds get their own class, the last included, tied to the base by the kind's number.
  for (int k = 0; k < kErrorKindCount; ++k) bind_variant(r, base, static_cast<ErrorKind>(k));
}

void bind_lock_error(py::Registry& r) {
  r.cls<LockError>("ZOLKLockError",
                   "Specialized error type for lock-related failures. It carries what the caller was "
                   "doing and whether the lock was found poisoned.")
      .init("ZOLKLockError(context, is_poisoned)",
            [](std::string context, bool poisoned) { return LockError(std::move(context), poisoned); })
      .static_method("create_poisoned(context)", [](std::string c) { return LockError::poisoned(std::move(c)); },
                     "A lock error for a lock found poisoned.")
      .static_method("create_from_context(context)",
                     [](std::string c) { return LockError::from_context(std::move(c)); },
                     "A lock error for an acquisition that failed without poisoning.")
      .prop_ro("context", [](const LockError& e) { return e.context(); })
      .prop_ro("is_poisoned", [](const LockError& e) { return e.is_poisoned(); })
      .str([](const LockError& e) { return e.display(); })
      .repr([](const LockError& e) {
        // Mirrors the debug form of Error, e.g. ZOLKLockError { context: "cfg", is_poisoned: true
        // }, with the context escaped by debug_quote.
        return "ZOLKLockError { context: " + debug_quote(e.context()) +
               ", is_poisoned: " + (e.is_poisoned() ? "true" : "false") + " }";
      });
}

}  // namespace

void bind_core(py::Registry& r) {
  // The error type is registered before the lock error; both go into the same registry.
  bind_error(r);
  bind_lock_error(r);
}

}  // namespace zolk

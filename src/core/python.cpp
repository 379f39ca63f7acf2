// The Python face of the error type (ZOLKError and its 28 variant classes), the lock error,
// the health value classes, the service context, the module declarations, the application
// builder and runtime, and the lifecycle observer. Covered by tests/python/test_errors.py,
// tests/python/test_health.py, tests/python/test_context.py and tests/python/test_runtime.py.
#include <cctype>
#include <string>

#include "core/app_builder.h"
#include "core/builtin_modules.h"
#include "core/error.h"
#include "core/health.h"
#include "core/lock.h"
#include "observability/settings.h"
#include "platform/runtime/loop.h"
#include "py/binders.h"

namespace zolk {
namespace {

using py::ClassDef;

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

size_t kind_index(const Error& e) { return static_cast<size_t>(e.kind()); }

std::string field(const Error& e, size_t i) { return i < e.fields().size() ? e.fields()[i] : std::string(); }

void bind_variant(py::Registry& r, ClassDef<Error>& base, ErrorKind kind) {
  std::string name(Error::kind_name(kind));
  const auto& fields = Error::field_names(kind);
  std::string sig = "ZOLKError_" + name + "(";
  for (size_t i = 0; i < fields.size(); ++i) sig += (i ? ", " : "") + std::string(fields[i]);
  sig += fields.empty() ? "_0)" : ")";
  const size_t number = static_cast<size_t>(kind);

  if (kind == ErrorKind::CircularDependency) {
    r.variant(base, name.c_str(), number, sig.c_str(),
              [](std::vector<std::string> modules) { return Error::circular_dependency(std::move(modules)); })
        .named_fields({"modules"}, [](const Error& e) { return e.fields(); });
  } else if (fields.empty()) {
    r.variant(base, name.c_str(), number, sig.c_str(), [kind](std::string text) { return Error(kind, std::move(text)); })
        .tuple_fields([](const Error& e) { return field(e, 0); });
  } else if (fields.size() == 1) {
    r.variant(base, name.c_str(), number, sig.c_str(),
              [kind](std::string a) { return Error(kind, std::vector<std::string>{std::move(a)}); })
        .named_fields({fields[0].data()}, [](const Error& e) { return field(e, 0); });
  } else {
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
    std::string sig = "is_" + snake_case(Error::kind_name(kind)) + "($self)";
    std::string doc = "True if this error is the " + std::string(Error::kind_name(kind)) + " variant.";
    base.method(sig.c_str(), [kind](const Error& e) { return e.kind() == kind; }, doc.c_str());
  }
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
        return "ZOLKLockError { context: " + debug_quote(e.context()) +
               ", is_poisoned: " + (e.is_poisoned() ? "true" : "false") + " }";
      });
}

void bind_health(py::Registry& r) {
  r.enumeration<HealthStatus>("ZOLKHealthStatus",
                              "Health status enumeration representing the state of a component or service. "
                              "Merged worst first: Unhealthy, Degraded, Unknown, Healthy.",
                              {"Healthy", "Degraded", "Unhealthy", "Unknown"})
      .str([](HealthStatus s) { return std::string(health_status_lower_name(s)); })
      .repr([](HealthStatus s) { return "ZOLKHealthStatus::" + std::string(health_status_lower_name(s)); })
      .static_method("merge_statuses(statuses)", [](std::vector<HealthStatus> all) { return merge_statuses(all); },
                     "The worst of the statuses; Unknown for none.");

  auto factory = [](HealthStatus status) {
    return [status](std::string name, std::optional<std::string> message) {
      return HealthCheckResult{std::move(name), status, std::move(message)};
    };
  };
  r.cls<HealthCheckResult>("ZOLKHealthCheckResult",
                           "Result of a health check execution. It holds the component's name, its status and an "
                           "optional message.")
      .init("ZOLKHealthCheckResult(name, status, message)",
            [](std::string name, HealthStatus status, std::optional<std::string> message) {
              return HealthCheckResult{std::move(name), status, std::move(message)};
            })
      .static_method("create_healthy(name, message)", factory(HealthStatus::Healthy))
      .static_method("create_degraded(name, message)", factory(HealthStatus::Degraded))
      .static_method("create_unhealthy(name, message)", factory(HealthStatus::Unhealthy))
      .static_method("create_unknown(name, message)", factory(HealthStatus::Unknown))
      .prop_ro("name", [](const HealthCheckResult& h) { return h.name; })
      .prop_ro("status", [](const HealthCheckResult& h) { return h.status; })
      .prop_ro("message", [](const HealthCheckResult& h) { return h.message; })
      .str([](const HealthCheckResult& h) { return h.text(); })
      .repr([](const HealthCheckResult& h) { return h.debug(); });

  r.cls<HealthCheckConfig>("ZOLKHealthCheckConfig",
                           "Configuration for health checks. Interval and time-out in whole seconds, the "
                           "failure and success thresholds, and whether checks are enabled.")
      .init("ZOLKHealthCheckConfig(check_interval, timeout, failure_threshold, success_threshold, enabled)",
            [](uint64_t interval, uint64_t timeout, uint32_t failures, uint32_t successes, bool enabled) {
              return HealthCheckConfig{interval, timeout, failures, successes, enabled};
            })
      .static_method("default_config()", [] { return HealthCheckConfig{}; })
      .prop_rw("check_interval", &HealthCheckConfig::check_interval_secs)
      .setter_arg("value")
      .prop_rw("timeout", &HealthCheckConfig::timeout_secs)
      .setter_arg("value")
      .prop_ro("failure_threshold", [](const HealthCheckConfig& c) { return c.failure_threshold; })
      .prop_ro("success_threshold", [](const HealthCheckConfig& c) { return c.success_threshold; })
      .prop_ro("enabled", [](const HealthCheckConfig& c) { return c.enabled; })
      .repr([](const HealthCheckConfig& c) { return c.debug(); });

  auto count = [](HealthStatus s) { return [s](const HealthReport& h) { return h.count(s); }; };
  r.cls<HealthReport>("ZOLKHealthReport",
                      "Comprehensive health report containing status of all components. Counts per status "
                      "over every result added, and the merged status of the latest result per name.")
      .init("ZOLKHealthReport()", [] { return HealthReport(); })
      .static_method("create()", [] { return HealthReport(); })
      .static_method("from_results(results)",
                     [](std::vector<HealthCheckResult> results) { return HealthReport::from_results(results); })
      .prop_ro("overall_status", [](const HealthReport& h) { return h.overall_status(); })
      .prop_ro("total_components", [](const HealthReport& h) { return h.total_components(); })
      .prop_ro("healthy_count", count(HealthStatus::Healthy))
      .prop_ro("degraded_count", count(HealthStatus::Degraded))
      .prop_ro("unhealthy_count", count(HealthStatus::Unhealthy))
      .prop_ro("unknown_count", count(HealthStatus::Unknown))
      .str([](const HealthReport& h) { return h.text(); })
      .repr([](const HealthReport& h) { return h.debug(); });

  // Registered under its own key: the service mesh's checker takes the bare name later.
  r.cls<HealthChecker>("ZOLKHealthChecker", "Health checker service that manages and executes health checks.",
                       py::final_, "core/ZOLKHealthChecker");
}

void bind_context(py::Registry& r) {
  r.cls<ServiceContext>("ZOLKServiceContext",
                        "The core services handed to modules and hook handlers: the project's file-system record, "
                        "the logger, the configuration manager and an optional metrics registry.")
      .init("ZOLKServiceContext()",
            py::raises("Failed to create service context: {}", [] { return ServiceContext::new_default(); }))
      .method("fs($self)", [](const ServiceContext& c) { return c.fs(); })
      .method("logger($self)", [](const ServiceContext& c) { return c.logger(); })
      .method("config($self)", [](const ServiceContext& c) { return c.config(); })
      .method("metrics_registry($self)", [](const ServiceContext& c) { return c.metrics_registry(); });
}

// The four module declaration classes share one record; a distinct C++ type per class keeps
// each accepted only where it belongs.
enum class DeclKind { Plain, Adapter, Service, Async };
template <DeclKind K>
struct ModuleDecl {
  PythonModuleRecord record;
};

template <DeclKind K>
void bind_module_class(py::Registry& r, const char* name, const char* doc, py::Subclassing sub) {
  using D = ModuleDecl<K>;
  std::string sig = std::string(name) + "(name)";
  r.cls<D>(name, doc, sub)
      .init(sig.c_str(), [](std::string n) {
        D d;
        d.record.name = std::move(n);
        return d;
      })
      .prop_rw("name", [](const D& d) { return d.record.name; }, [](D& d, std::string v) { d.record.name = std::move(v); })
      .prop_rw("is_critical", [](const D& d) { return d.record.is_critical; },
               [](D& d, bool v) { d.record.is_critical = v; })
      .prop_rw("priority", [](const D& d) { return d.record.priority; }, [](D& d, int32_t v) { d.record.priority = v; })
      .prop_rw("dependencies", [](const D& d) { return d.record.dependencies; },
               [](D& d, std::vector<std::string> v) { d.record.dependencies = std::move(v); });
}

using ServiceDecl = ModuleDecl<DeclKind::Service>;
using AsyncDecl = ModuleDecl<DeclKind::Async>;
using AdapterDecl = ModuleDecl<DeclKind::Adapter>;

void bind_modules(py::Registry& r) {
  constexpr const char* kNote =
      " The library reads its name, priority, criticality and dependencies when a builder takes it; "
      "methods defined on it are never called.";
  bind_module_class<DeclKind::Plain>(r, "ZOLKPythonModule",
                                     (std::string("A module declaration that no builder accepts.") + kNote).c_str(),
                                     py::final_);
  bind_module_class<DeclKind::Adapter>(
      r, "ZOLKPythonModuleAdapter",
      (std::string("An asynchronous module declaration for py_with_qrn_module(s) and py_with_python_module.") + kNote)
          .c_str(),
      py::final_);
  bind_module_class<DeclKind::Service>(
      r, "ZOLKPythonServiceModule",
      (std::string("A synchronous module declaration for py_with_module(s); Python subclasses are accepted.") + kNote)
          .c_str(),
      py::subclassable);
  bind_module_class<DeclKind::Async>(
      r, "ZOLKPythonAsyncServiceModule",
      (std::string("An asynchronous module declaration for py_with_async_module(s); Python subclasses are "
                   "accepted.") +
       kNote)
          .c_str(),
      py::subclassable);
}

ModuleSlot sync_slot(const ServiceDecl& d) { return ModuleSlot{make_python_service_module(d.record)}; }
template <class D>
ModuleSlot async_slot(const D& d) {
  return ModuleSlot{make_python_async_module(d.record)};
}

// Whether the pending exception is a blocking call's refusal, as raised by the refused call
// (possibly behind that call's prefix).
bool pending_is_refusal() {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Object text = py::Object::steal(value ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* chars = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  bool refusal = chars && std::string_view(chars, size_t(size)).find(runtime::kCannotBlockInRuntime) != std::string_view::npos;
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return refusal;
}

// py_run: the callback first, inside the call's loop, then one lifecycle. The callback's
// error is reported through sys.unraisablehook and the run goes on, unless the callback
// failed because it tried to block inside the loop: that refusal is raised and nothing runs.
// A refusal the callback caught does not count; what it raised instead is only reported.
// What is not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit) is no error: it
// leaves at once, so Ctrl-C stops the program here as anywhere else.
py::Object run_app(const AppRuntime& app, py::Object callback) {
  if (Status s = runtime::ensure_can_block(); !s.ok()) {
    py::raise_error(s.error());
    return {};
  }
  runtime::LoopScope scope;
  uint64_t refusals = runtime::refusals_on_this_thread();
  py::Object result = py::Object::steal(PyObject_CallNoArgs(callback.get()));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    if (runtime::refusals_on_this_thread() != refusals && pending_is_refusal()) return {};
    PyErr_WriteUnraisable(callback.get());
  }
  Status run = runtime::run_to_completion(app.run([]() -> Awaitable<Status> { co_return Status{}; }));
  if (!run.ok()) {
    py::raise_error(run.error());
    return {};
  }
  return py::Object::borrow(Py_None);
}

void bind_app(py::Registry& r) {
  r.cls<AppBuilder>("ZOLKAppBuilder",
                    "Public-facing application builder for ZOLK. Record configuration files, log settings and "
                    "module declarations with the py_with_ methods, then py_build() a runtime.")
      .init("ZOLKAppBuilder()", [] { return AppBuilder(); })
      .method("py_with_config($self, config_path)", [](AppBuilder& b, std::string p) { b.add_config_path(std::move(p)); })
      .method("py_with_logging($self, logging_config)", [](AppBuilder& b, const LogConfig& c) { b.set_log_config(c); })
      // Recorded settings are never read: the context a build makes carries no metrics registry.
      .method("py_with_observability($self, observability_config)", [](AppBuilder&, const ObservabilityConfig&) {})
      .method("py_with_module($self, module)", [](AppBuilder& b, const ServiceDecl& m) { b.add_module(sync_slot(m)); })
      .method("py_with_modules($self, modules)",
              [](AppBuilder& b, std::vector<ServiceDecl> ms) {
                for (const auto& m : ms) b.add_module(sync_slot(m));
              })
      .method("py_with_async_module($self, module)",
              [](AppBuilder& b, const AsyncDecl& m) { b.add_module(async_slot(m)); })
      .method("py_with_async_modules($self, modules)",
              [](AppBuilder& b, std::vector<AsyncDecl> ms) {
                for (const auto& m : ms) b.add_module(async_slot(m));
              })
      .method("py_with_qrn_module($self, module)", [](AppBuilder& b, const AdapterDecl& m) { b.add_module(async_slot(m)); })
      .method("py_with_qrn_modules($self, modules)",
              [](AppBuilder& b, std::vector<AdapterDecl> ms) {
                for (const auto& m : ms) b.add_module(async_slot(m));
              })
      .method("py_with_python_module($self, module)",
              [](AppBuilder& b, const AdapterDecl& m) { b.add_module(async_slot(m)); })
      .method("py_build($self)", [](AppBuilder& b) { return b.build(); });

  r.cls<AppRuntime>("ZOLKAppRuntime",
                    "Public-facing application runtime. py_run(callback) calls the callback, then drives one "
                    "lifecycle of the application's modules; it may be run again.")
      .method("py_run($self, callback)", &run_app)
      .method("get_context($self)", [](const AppRuntime& a) { return a.context(); });

  r.cls<std::unique_ptr<ServiceModule>>("ZOLKLifecycleObserver",
                                        "The built-in module that logs every lifecycle announcement. Every "
                                        "application has its own; this class only describes it.")
      .init("ZOLKLifecycleObserver()", [] { return make_lifecycle_observer(); })
      .method("name($self)", [](const std::unique_ptr<ServiceModule>& m) { return std::string(m->name()); })
      .method("is_critical($self)", [](const std::unique_ptr<ServiceModule>& m) { return m->is_critical(); })
      .repr([](const std::unique_ptr<ServiceModule>&) { return std::string("ZOLKLifecycleObserver"); });
}

}  // namespace

void bind_core(py::Registry& r) {
  bind_error(r);
  bind_lock_error(r);
  bind_health(r);
  bind_context(r);
  bind_modules(r);
  bind_app(r);
}

}  // namespace zolk

// The Python face of the application layer: the health value classes, the service context,
// the module declarations, the application builder and runtime, and the lifecycle observer.
// Covered by tests/python/test_health.py, tests/python/test_context.py and
// tests/python/test_runtime.py.
#include <string>

#include "app/app_builder.h"
#include "app/builtin_modules.h"
#include "app/health.h"
#include "observability/settings.h"
#include "platform/runtime/loop.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using py::ClassDef;

// Registers the health classes. The status enumeration's str and repr both come from
// health_status_lower_name, and repr adds the "ZOLKHealthStatus::" prefix. merge_statuses turns
// the Python sequence into a vector and hands it to app::merge_statuses.
void bind_health(py::Registry& r) {
  r.enumeration<app::HealthStatus>("ZOLKHealthStatus",
                              "Health status enumeration representing the state of a component or service. "
                              "Merged worst first: Unhealthy, Degraded, Unknown, Healthy.",
                              {"Healthy", "Degraded", "Unhealthy", "Unknown"})
      .str([](app::HealthStatus s) { return std::string(app::health_status_lower_name(s)); })
      .repr([](app::HealthStatus s) { return "ZOLKHealthStatus::" + std::string(app::health_status_lower_name(s)); })
      .static_method("merge_statuses(statuses)",
                     [](std::vector<app::HealthStatus> all) { return app::merge_statuses(all); },
                     "The worst of the statuses; Unknown for none.");

  // Returns a closure that captures one status. Each create_ static method is therefore a
  // two-argument (name, message) function that builds a result with that fixed status. The message
  // is optional, so Python may pass None.
  auto factory = [](app::HealthStatus status) {
    return [status](std::string name, std::optional<std::string> message) {
      return app::HealthCheckResult{std::move(name), status, std::move(message)};
    };
  };
  // The name, status and message properties are read-only copies. str uses text() and repr uses
  // debug(). The constructor and the four create_ factories build the same aggregate, in the field
  // order name, status, message.
  r.cls<app::HealthCheckResult>("ZOLKHealthCheckResult",
                           "Result of a health check execution. It holds the component's name, its status and an "
                           "optional message.")
      .init("ZOLKHealthCheckResult(name, status, message)",
            [](std::string name, app::HealthStatus status, std::optional<std::string> message) {
              return app::HealthCheckResult{std::move(name), status, std::move(message)};
            })
      .static_method("create_healthy(name, message)", factory(app::HealthStatus::Healthy))
      .static_method("create_degraded(name, message)", factory(app::HealthStatus::Degraded))
      .static_method("create_unhealthy(name, message)", factory(app::HealthStatus::Unhealthy))
      .static_method("create_unknown(name, message)", factory(app::HealthStatus::Unknown))
      .prop_ro("name", [](const app::HealthCheckResult& h) { return h.name; })
      .prop_ro("status", [](const app::HealthCheckResult& h) { return h.status; })
      .prop_ro("message", [](const app::HealthCheckResult& h) { return h.message; })
      .str([](const app::HealthCheckResult& h) { return h.text(); })
      .repr([](const app::HealthCheckResult& h) { return h.debug(); });

  // The Python names check_interval and timeout map onto the *_secs fields, and only these two can
  // be written, through a setter whose argument is named value. The two thresholds and enabled can
  // only be set through the five-argument constructor.
  r.cls<app::HealthCheckConfig>("ZOLKHealthCheckConfig",
                           "Configuration for health checks. Interval and time-out in whole seconds, the "
                           "failure and success thresholds, and whether checks are enabled.")
      .init("ZOLKHealthCheckConfig(check_interval, timeout, failure_threshold, success_threshold, enabled)",
            [](uint64_t interval, uint64_t timeout, uint32_t failures, uint32_t successes, bool enabled) {
              // Aggregate initialisation, so the constructor's positional order relies on the
              // order of HealthCheckConfig's declared members.
              return app::HealthCheckConfig{interval, timeout, failures, successes, enabled};
            })
      .static_method("default_config()", [] { return app::HealthCheckConfig{}; })
      .prop_rw("check_interval", &app::HealthCheckConfig::check_interval_secs)
      .setter_arg("value")
      .prop_rw("timeout", &app::HealthCheckConfig::timeout_secs)
      .setter_arg("value")
      .prop_ro("failure_threshold", [](const app::HealthCheckConfig& c) { return c.failure_threshold; })
      .prop_ro("success_threshold", [](const app::HealthCheckConfig& c) { return c.success_threshold; })
      .prop_ro("enabled", [](const app::HealthCheckConfig& c) { return c.enabled; })
      .repr([](const app::HealthCheckConfig& c) { return c.debug(); });

  // Builds one getter per status, each returning h.count for that status, so the four *_count
  // properties differ only in the status they capture.
  auto count = [](app::HealthStatus s) { return [s](const app::HealthReport& h) { return h.count(s); }; };
  // The constructor and create() both produce an empty report. from_results converts a Python
  // sequence of results into a vector first.
  r.cls<app::HealthReport>("ZOLKHealthReport",
                      "Comprehensive health report containing status of all components. Counts per status "
                      "over every result added, and the merged status of the latest result per name.")
      .init("ZOLKHealthReport()", [] { return app::HealthReport(); })
      .static_method("create()", [] { return app::HealthReport(); })
      .static_method("from_results(results)",
                     [](std::vector<app::HealthCheckResult> results) {
                       return app::HealthReport::from_results(results);
                     })
      .prop_ro("overall_status", [](const app::HealthReport& h) { return h.overall_status(); })
      .prop_ro("total_components", [](const app::HealthReport& h) { return h.total_components(); })
      .prop_ro("healthy_count", count(app::HealthStatus::Healthy))
      .prop_ro("degraded_count", count(app::HealthStatus::Degraded))
      .prop_ro("unhealthy_count", count(app::HealthStatus::Unhealthy))
      .prop_ro("unknown_count", count(app::HealthStatus::Unknown))
      .str([](const app::HealthReport& h) { return h.text(); })
      .repr([](const app::HealthReport& h) { return h.debug(); });
}

// A failure of new_default is raised through py::raises with the "Failed to create service
// context: {}" template. metrics_registry returns an optional, which is empty for any context made
// here, because new_default passes no registry.
void bind_context(py::Registry& r) {
  r.cls<app::ServiceContext>("ZOLKServiceContext",
                        "The core services handed to modules and hook handlers: the project's file-system record, "
                        "the logger, the configuration manager and an optional metrics registry.")
      .init("ZOLKServiceContext()",
            py::raises("Failed to create service context: {}", [] { return app::ServiceContext::new_default(); }))
      .method("fs($self)", [](const app::ServiceContext& c) { return c.fs(); })
      .method("logger($self)", [](const app::ServiceContext& c) { return c.logger(); })
      .method("config($self)", [](const app::ServiceContext& c) { return c.config(); })
      .method("metrics_registry($self)", [](const app::ServiceContext& c) { return c.metrics_registry(); });
}

// The four module declaration classes share one record; a distinct C++ type per class keeps
// each accepted only where it belongs.
enum class DeclKind { Plain, Adapter, Service, Async };
// K appears nowhere in the body. Every instantiation has the same single field, and the template
// exists only to give each declaration kind its own type.
template <DeclKind K>
struct ModuleDecl {
  // The fields that sync_slot and async_slot copy into a module when a builder takes the
  // declaration.
  app::PythonModuleRecord record;
};

// The constructor takes only the name. Criticality, priority and dependencies keep the record's
// defaults (true, 0, none) until their properties are set. The argument sub decides whether Python
// code may subclass the class.
template <DeclKind K>
void bind_module_class(py::Registry& r, const char* name, const std::string& doc, py::Subclassing sub) {
  using D = ModuleDecl<K>;
  // The constructor signature shown to Python, for example "ZOLKPythonServiceModule(name)".
  std::string sig = std::string(name) + "(name)";
  r.cls<D>(name, doc.c_str(), sub)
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

// A declaration class's documentation: what it is for, then what the library does with it.
std::string declaration_doc(std::string_view purpose) {
  // Every declaration class gets the same trailing sentence after its own purpose.
  return std::string(purpose) +
         " The library reads its name, priority, criticality and dependencies when a builder takes it; "
         "methods defined on it are never called.";
}

// Plain and Adapter are final, while Service and Async accept Python subclasses. No builder method
// takes a ModuleDecl<Plain>, so a ZOLKPythonModule cannot be added to an application.
void bind_modules(py::Registry& r) {
  bind_module_class<DeclKind::Plain>(r, "ZOLKPythonModule",
                                     declaration_doc("A module declaration that no builder accepts."), py::final_);
  bind_module_class<DeclKind::Adapter>(
      r, "ZOLKPythonModuleAdapter",
      declaration_doc("An asynchronous module declaration for py_with_qrn_module(s) and py_with_python_module."),
      py::final_);
  bind_module_class<DeclKind::Service>(
      r, "ZOLKPythonServiceModule",
      declaration_doc("A synchronous module declaration for py_with_module(s); Python subclasses are accepted."),
      py::subclassable);
  bind_module_class<DeclKind::Async>(r, "ZOLKPythonAsyncServiceModule",
                                     declaration_doc("An asynchronous module declaration for py_with_async_module(s); "
                                                     "Python subclasses are accepted."),
                                     py::subclassable);
}

// Both helpers copy the record, so later changes to the Python declaration do not reach a slot
// already added. async_slot serves both AsyncDecl and AdapterDecl, which become the same kind of
// asynchronous module.
app::ModuleSlot sync_slot(const ServiceDecl& d) { return app::ModuleSlot{app::make_python_service_module(d.record)}; }
template <class D>
app::ModuleSlot async_slot(const D& d) {
  return app::ModuleSlot{app::make_python_async_module(d.record)};
}

// Whether the pending exception is a blocking call's refusal, as raised by the refused call
// (possibly behind that call's prefix).
bool pending_is_refusal() {
  // Only a RuntimeError can be a refusal. Any other pending exception is left untouched.
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject *type, *value, *traceback;
  // Fetching clears the error indicator. Normalising makes value an exception instance whose str
  // can be read.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // With no value, text stays null, chars below stays null, and the exception does not count as a
  // refusal.
  py::Object text = py::Object::steal(value ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* chars = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  // A substring search, so a message that puts a prefix before the refusal text still matches.
  bool refusal = chars && std::string_view(chars, size_t(size)).find(platform::runtime::kCannotBlockInRuntime) != std::string_view::npos;
  // Clears any error raised by PyObject_Str or PyUnicode_AsUTF8AndSize. PyErr_Restore then gives
  // the fetched references back, so the caller still sees the original exception pending.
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
py::Object run_app(const app::AppRuntime& app, py::Object callback) {
  // Checked before anything runs: on a thread that cannot block, the error is raised and the
  // callback is never called.
  if (Status s = platform::runtime::ensure_can_block(); !s.ok()) {
    py::raise_error(s.error());
    return {};
  }
  // The scope lasts to the end of the function, so it covers both the callback and
  // run_to_completion below.
  platform::runtime::LoopScope scope;
  // A snapshot of the refusal counter, so that only refusals made during this callback can count.
  uint64_t refusals = platform::runtime::refusals_on_this_thread();
  py::Object result = py::Object::steal(PyObject_CallNoArgs(callback.get()));
  if (!result) {
    // A BaseException that is not an Exception stays pending, and returning null lets Python
    // propagate it.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    // Both tests are needed. A caught refusal replaced by another error moves the counter, but the
    // pending exception does not match. A RuntimeError that only quotes the refusal text matches,
    // but the counter has not moved. Either case falls through and is reported.
    if (platform::runtime::refusals_on_this_thread() != refusals && pending_is_refusal()) return {};
    // Reports the exception and clears it, so the lifecycle still runs. The callback's return
    // value is never used.
    PyErr_WriteUnraisable(callback.get());
  }
  // The body passed to app.run succeeds at once, so the modules go through their phases with no
  // work between start and shutdown. This call blocks until that lifecycle ends.
  Status run = platform::runtime::run_to_completion(app.run([]() -> Task<Status> { co_return Status{}; }));
  if (!run.ok()) {
    py::raise_error(run.error());
    return {};
  }
  // Success returns None as a new reference.
  return py::Object::borrow(Py_None);
}

// Each py_with_ method records into the builder and returns nothing. py_build hands Python
// whatever build() returns.
void bind_builder_and_runtime(py::Registry& r) {
  r.cls<app::AppBuilder>("ZOLKAppBuilder",
                    "Public-facing application builder for ZOLK. Record configuration files, log settings and "
                    "module declarations with the py_with_ methods, then py_build() a runtime.")
      .init("ZOLKAppBuilder()", [] { return app::AppBuilder(); })
      .method("py_with_config($self, config_path)",
              [](app::AppBuilder& b, std::string p) { b.add_config_path(std::move(p)); })
      .method("py_with_logging($self, logging_config)",
              [](app::AppBuilder& b, const log::LogConfig& c) { b.set_log_config(c); })
      // Recorded settings are never read: the context a build makes carries no metrics registry.
      .method("py_with_observability($self, observability_config)",
              [](app::AppBuilder&, const observability::ObservabilityConfig&) {})
      .method("py_with_module($self, module)",
              [](app::AppBuilder& b, const ServiceDecl& m) { b.add_module(sync_slot(m)); })
      .method("py_with_modules($self, modules)",
              [](app::AppBuilder& b, std::vector<ServiceDecl> ms) {
                // Each declaration in the list is copied into its own slot, in list order.
                for (const auto& m : ms) b.add_module(sync_slot(m));
              })
      .method("py_with_async_module($self, module)",
              [](app::AppBuilder& b, const AsyncDecl& m) { b.add_module(async_slot(m)); })
      .method("py_with_async_modules($self, modules)",
              [](app::AppBuilder& b, std::vector<AsyncDecl> ms) {
                for (const auto& m : ms) b.add_module(async_slot(m));
              })
      .method("py_with_qrn_module($self, module)",
              [](app::AppBuilder& b, const AdapterDecl& m) { b.add_module(async_slot(m)); })
      .method("py_with_qrn_modules($self, modules)",
              [](app::AppBuilder& b, std::vector<AdapterDecl> ms) {
                for (const auto& m : ms) b.add_module(async_slot(m));
              })
      .method("py_with_python_module($self, module)",
              [](app::AppBuilder& b, const AdapterDecl& m) { b.add_module(async_slot(m)); })
      .method("py_build($self)", [](app::AppBuilder& b) { return b.build(); });

  // No Python constructor is registered here, so a runtime comes from py_build. get_context
  // returns what context() returns.
  r.cls<app::AppRuntime>("ZOLKAppRuntime",
                    "Public-facing application runtime. py_run(callback) calls the callback, then drives one "
                    "lifecycle of the application's modules; it may be run again.")
      .method("py_run($self, callback)", &run_app)
      .method("get_context($self)", [](const app::AppRuntime& a) { return a.context(); });

  // Wraps an owning pointer. Each Python construction makes a fresh observer, and name is copied
  // into a std::string because the module returns a view.
  r.cls<std::unique_ptr<app::ServiceModule>>("ZOLKLifecycleObserver",
                                        "The built-in module that logs every lifecycle announcement. Every "
                                        "application has its own; this class only describes it.")
      .init("ZOLKLifecycleObserver()", [] { return app::make_lifecycle_observer(); })
      .method("name($self)", [](const std::unique_ptr<app::ServiceModule>& m) { return std::string(m->name()); })
      .method("is_critical($self)", [](const std::unique_ptr<app::ServiceModule>& m) { return m->is_critical(); })
      .repr([](const std::unique_ptr<app::ServiceModule>&) { return std::string("ZOLKLifecycleObserver"); });
}

}  // namespace

// ZOLKHealthStatus is registered first, before the classes whose constructors and properties take
// or return it.
void bind_app(py::Registry& r) {
  bind_health(r);
  bind_context(r);
  bind_modules(r);
  bind_builder_and_runtime(r);
}

}  // namespace zolk

// PyInit_zolk: registers every class at the top level and in the twelve submodules, in the
// order of the tables below, once per process. A mistake in the tables fails the import with
// a SystemError naming the key (py/registration.h). Covered by tests/python/test_module.py.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit_work.h"
#include "py/bind/bind.h"
#include "py/registration.h"

namespace zolk {

// One binder per subsystem, defined in that subsystem's python.cpp: each declares its
// Python classes in the registry. The tables below decide where each class is bound.
void bind_core(py::Registry& r);
void bind_app(py::Registry& r);
void bind_hooks(py::Registry& r);
void bind_database(py::Registry& r);
void bind_protocol(py::Registry& r);
void bind_observability(py::Registry& r);
void bind_module_rpc(py::Registry& r);
void bind_validation(py::Registry& r);
void bind_config(py::Registry& r);
void bind_fs(py::Registry& r);
void bind_log(py::Registry& r);
void bind_cache(py::Registry& r);
void bind_gateway(py::Registry& r);
void bind_service_mesh(py::Registry& r);
void bind_device(py::Registry& r);
void bind_auth(py::Registry& r);
void bind_queue(py::Registry& r);

namespace {

using Binder = void (*)(py::Registry&);
constexpr Binder kBinders[] = {
    &bind_core,       &bind_app,        &bind_hooks,  &bind_database, &bind_protocol, &bind_observability,
    &bind_module_rpc, &bind_validation, &bind_config, &bind_fs,       &bind_log,        &bind_gateway,
    &bind_service_mesh, &bind_device, &bind_auth, &bind_cache, &bind_queue,
};

// Declared classes that no module lists: Python reaches them only through values, as the
// members SslMode has for ZOLKDatabaseConfig's ssl_mode, or the endpoints discovery returns.
constexpr const char* kUnlisted[] = {"SslMode", "ZOLKServiceEndpoint"};

// The top level names ZOLKHealthChecker twice, as the declared order has it; both entries
// are the service mesh's class.
constexpr const char* kTopLevel[] = {
    "ZOLKAppBuilder", "ZOLKAppRuntime", "ZOLKConfig", "ZOLKConfigManager", "ZOLKError",
    "ZOLKServiceContext", "ZOLKPythonModule", "ZOLKPythonModuleAdapter", "ZOLKPythonServiceModule",
    "ZOLKPythonAsyncServiceModule", "ZOLKLogger", "ZOLKLogConfig", "ZOLKLogLevel", "ZOLKFileSystem",
    "ZOLKHookBus", "ZOLKHookEvent", "ZOLKHookKind", "ZOLKModulePhase", "ZOLKLockError",
    "ZOLKHealthStatus", "ZOLKHealthCheckResult", "ZOLKHealthCheckConfig", "ZOLKHealthReport",
    "ZOLKHealthChecker", "ZOLKLifecycleObserver",
    // cache
    "ZOLKCacheModule", "ZOLKCacheManager", "ZOLKCacheConfig", "ZOLKCacheBackendType", "ZOLKCachePolicy",
    "ZOLKCacheStats", "ZOLKCachedValue", "ZOLKCacheEvent",
    // queue
    "ZOLKQueueModule", "ZOLKQueueConfig", "ZOLKQueueManager", "ZOLKQueueMessage", "ZOLKQueueStats",
    "ZOLKQueueBackendType", "ZOLKRetryPolicy", "ZOLKDeadLetterConfig",
    // gateway
    "ZOLKGateway", "ZOLKGatewayConfig", "ZOLKRouter", "ZOLKRoute", "ZOLKRateLimiter", "ZOLKRateLimitConfig",
    "RateLimitStats", "ZOLKSlidingWindowRateLimiter", "ZOLKCircuitBreaker", "ZOLKCircuitBreakerConfig",
    "ZOLKCircuitBreakerState", "CircuitBreakerMetrics",
    // service mesh
    "ZOLKServiceMesh", "ZOLKServiceMeshConfig", "ZOLKServiceDiscovery", "ZOLKServiceInstance",
    "ZOLKServiceStatus", "ZOLKHealthChecker", "ZOLKTrafficRoute", "ZOLKMatchCriteria", "ZOLKRouteAction",
    "ZOLKWeightedDestination",
    // auth
    "ZOLKAuthModule", "ZOLKAuthConfig", "ZOLKJWTManager", "ZOLKJWTClaims", "ZOLKJWTValidationOptions",
    "ZOLKSessionManager", "ZOLKSession", "ZOLKPermissionManager", "ZOLKOAuthManager", "ZOLKOAuthToken",
    "ZOLKOAuthUserInfo", "ZOLKOAuthProvider", "ZOLKPermission", "ZOLKRole", "ZOLKJWTRevocationList",
    "ZOLKRevokedTokenInfo",
    // observability
    "ZOLKObservabilityModule", "ZOLKObservabilityConfig", "ZOLKMetricsRegistry", "ZOLKTracer",
    "ZOLKMetricType", "ZOLKMetricConfig", "ZOLKMetricSample", "ZOLKMetric", "ZOLKObservabilityData",
    // validation
    "ZOLKValidationError", "ZOLKValidationResult", "ZOLKValidationSeverity", "ZOLKValidatorBuilder",
    "ZOLKValidationRunner", "ZOLKSanitizer", "ZOLKSanitizationConfig", "ZOLKSchemaValidator",
    "ZOLKValidationModule",
    // protocol
    "ZOLKProtocolManager", "ZOLKProtocolType", "ZOLKProtocolConfig", "ZOLKProtocolStatus",
    "ZOLKProtocolStats", "ZOLKConnectionState", "ZOLKConnectionStats", "ZOLKProtocolHealth", "ZOLKFrame",
    "ZOLKFrameHeader", "ZOLKFrameType", "ZOLKConnectionInfo", "ZOLKMessageFlags", "ZOLKSecurityLevel",
    // database
    "ZOLKDatabaseConfig", "ZOLKDatabasePool", "ZOLKDBRow", "ZOLKDBResult", "DatabaseType",
    // module RPC
    "ZOLKModuleRPC", "ZOLKModuleClient", "ZOLKModuleEndpoint", "ZOLKMethodCall", "ZOLKMethodResponse",
    // device
    "ZOLKDeviceControlModule", "ZOLKDevice", "ZOLKDeviceType", "ZOLKDeviceStatus", "ZOLKDeviceCapabilities",
    "ZOLKDeviceHealthMetrics", "ZOLKDeviceController", "ZOLKDeviceConfig", "ZOLKDeviceControlConfig",
    "ZOLKDeviceSchedulingConfig", "NetworkDeviceInfo", "ZOLKDiscoveryResult", "ZOLKResourceRequest",
    "ZOLKResourceAllocation", "ZOLKRequestSlaClass", "ZOLKResourceWeights", "ZOLKAffinityRules",
    "ZOLKResourcePool", "ZOLKResourcePoolConfig", "ZOLKResourcePoolStatistics", "ZOLKResourcePoolManager",
    "ZOLKConnectionPoolStatistics",
};

struct Submodule {
  const char* name;
  std::initializer_list<const char*> classes;
};

const Submodule kSubmodules[] = {
    {"device",
     {"ZOLKDeviceControlModule", "ZOLKDevice", "ZOLKDeviceType", "ZOLKDeviceStatus", "ZOLKDeviceCapabilities",
      "ZOLKDeviceHealthMetrics", "ZOLKDeviceController", "ZOLKDeviceConfig", "ZOLKDeviceControlConfig",
      "ZOLKDeviceSchedulingConfig", "NetworkDeviceInfo", "ZOLKDiscoveryResult", "ZOLKResourceRequest",
      "ZOLKResourceAllocation", "ZOLKRequestSlaClass", "ZOLKResourceWeights", "ZOLKAffinityRules",
      "ZOLKResourcePool", "ZOLKResourcePoolConfig", "ZOLKResourcePoolStatistics", "ZOLKResourcePoolManager",
      "ZOLKConnectionPoolStatistics", "ZOLKResourceScheduler", "ZOLKDeviceScheduler", "ZOLKSchedulingPolicy",
      "ZOLKAllocationRecord", "ZOLKAllocationRequest", "ZOLKAllocationStatistics", "ZOLKDeviceTypeStatistics",
      "ZOLKSchedulingRecommendation", "ZOLKSchedulingRecommendationType"}},
    {"cache",
     {"ZOLKCacheModule", "ZOLKCacheManager", "ZOLKCacheConfig", "ZOLKCacheBackendType", "ZOLKCachePolicy",
      "ZOLKCacheStats", "ZOLKCachedValue", "ZOLKCacheEvent"}},
    {"fs", {"ZOLKFileSystem"}},
    {"hooks", {"ZOLKHookKind", "ZOLKModulePhase", "ZOLKHookEvent", "ZOLKHookBus"}},
    {"observability",
     {"ZOLKObservabilityModule", "ZOLKObservabilityConfig", "ZOLKObservabilityData", "ZOLKMetricsRegistry",
      "ZOLKTracer"}},
    {"queue",
     {"ZOLKQueueModule", "ZOLKQueueConfig", "ZOLKQueueManager", "ZOLKQueueMessage", "ZOLKQueueStats",
      "ZOLKQueueBackendType", "ZOLKRetryPolicy", "ZOLKDeadLetterConfig"}},
    {"gateway",
     {"ZOLKGateway", "ZOLKGatewayConfig", "ZOLKRoute", "ZOLKRouter", "ZOLKRateLimiter", "ZOLKRateLimitConfig",
      "RateLimitStats", "ZOLKSlidingWindowRateLimiter", "ZOLKCircuitBreaker", "ZOLKCircuitBreakerConfig",
      "ZOLKCircuitBreakerState", "CircuitBreakerMetrics", "ZOLKBackendServer", "LoadBalancerServerStats"}},
    {"service_mesh",
     {"ZOLKServiceMesh", "ZOLKServiceMeshConfig", "ZOLKServiceDiscovery", "ZOLKServiceInstance",
      "ZOLKServiceStatus", "ZOLKServiceMeshStats", "ZOLKHealthChecker", "ZOLKTrafficManager"}},
    {"auth",
     {"ZOLKAuthModule", "ZOLKAuthConfig", "ZOLKJWTManager", "ZOLKJWTClaims", "ZOLKJWTValidationOptions",
      "ZOLKSessionManager", "ZOLKSession", "ZOLKPermissionManager", "ZOLKPermission", "ZOLKRole",
      "ZOLKOAuthManager", "ZOLKOAuthToken", "ZOLKOAuthUserInfo", "ZOLKOAuthProvider", "ZOLKJWTRevocationList",
      "ZOLKRevokedTokenInfo"}},
    {"database",
     {"ZOLKDatabaseConfig", "ZOLKDBRow", "ZOLKDBResult", "ColumnDefinition", "IndexDefinition",
      "ForeignKeyDefinition", "TableDefinition", "ComparisonOperator", "LogicalOperator", "Criteria",
      "JoinClause", "SortOrder", "Pagination", "QueryBuilder", "JoinType"}},
    {"validation",
     {"ZOLKValidationError", "ZOLKValidationResult", "ZOLKValidationSeverity", "ZOLKValidatorBuilder",
      "ZOLKValidationRunner", "ZOLKSanitizer", "ZOLKSanitizationConfig", "ZOLKSchemaValidator",
      "ZOLKValidationModule"}},
    {"protocol",
     {"ZOLKProtocolManager", "ZOLKProtocolType", "ZOLKProtocolConfig", "ZOLKProtocolStatus", "ZOLKProtocolStats",
      "ZOLKConnectionState", "ZOLKConnectionStats", "ZOLKProtocolHealth", "ZOLKFrame", "ZOLKFrameHeader",
      "ZOLKFrameType", "ZOLKConnectionInfo", "ZOLKMessageFlags", "ZOLKSecurityLevel", "ZOLKFrameParser",
      "ZOLKFrameBuilder"}},
};

// m_size 0 rather than -1: a repeated import then calls PyInit_zolk again, which hands back
// the one module object, instead of the interpreter copying its dict into a new one.
PyModuleDef zolk_module = {
    PyModuleDef_HEAD_INIT, "zolk", "Initialize the Python module", 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Binds `value` as `name` in `module` and appends the name to the module's __all__.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  py::Object all = py::Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = py::Object::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  py::Object key = py::Object::steal(PyUnicode_FromString(name));
  return key && PyList_Append(all.get(), key.get()) == 0 && PyModule_AddObjectRef(module, name, value) == 0;
}

bool add_class(PyObject* module, py::Registry& r, const char* key) {
  // Every key is checked before this runs, so `find` always answers.
  PyTypeObject* type = r.find(key);
  return type && add_to_module(module, _PyType_Name(type), reinterpret_cast<PyObject*>(type));
}

// Every key the tables place, in placing order, then the unlisted ones.
std::vector<std::string_view> placed_keys() {
  std::vector<std::string_view> keys(std::begin(kTopLevel), std::end(kTopLevel));
  for (const Submodule& sub : kSubmodules) keys.insert(keys.end(), sub.classes.begin(), sub.classes.end());
  keys.insert(keys.end(), std::begin(kUnlisted), std::end(kUnlisted));
  return keys;
}

bool check_registration(const py::Registry& r) {
  std::optional<std::string> fault = py::registration_fault(r.declarations(), placed_keys());
  if (fault) PyErr_SetString(PyExc_SystemError, fault->c_str());
  return !fault;
}

bool add_submodule(PyObject* top, py::Registry& r, const Submodule& sub) {
  // A bare-named module, reachable only as an attribute: zolk is not a package.
  py::Object m = py::Object::steal(PyModule_New(sub.name));
  if (!m || PyObject_SetAttrString(m.get(), "__doc__", Py_None) < 0) return false;
  for (const char* key : sub.classes)
    if (!add_class(m.get(), r, key)) return false;
  return add_to_module(top, sub.name, m.get());
}

// Whether the interpreter's list of functions run after finalisation was full (Py_AtExit): the
// hook's end then stands in for finalisation's, and a line that comes later is written only
// where it can be at once.
bool hook_ends_waits = false;

// The library's exit work (platform/exit_work.h), run from an `atexit` hook while the
// interpreter lives, with its lock released so that the program's other threads go on: a C exit
// handler that waited after finalisation would have daemon threads wake in freed memory.
PyObject* finish_at_exit(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  platform::exit_work::run_before_the_interpreter_ends();
  if (hook_ends_waits) platform::exit_work::the_interpreter_ended();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef finish_at_exit_def = {"_finish_at_exit", &finish_at_exit, METH_NOARGS, nullptr};

bool register_exit_work() {
  // Run by the interpreter once finalised: from then on nothing of the library waits.
  if (Py_AtExit(&platform::exit_work::the_interpreter_ended) != 0) hook_ends_waits = true;
  py::Object atexit = py::Object::steal(PyImport_ImportModule("atexit"));
  py::Object hook = py::Object::steal(PyCFunction_New(&finish_at_exit_def, nullptr));
  if (!atexit || !hook) return false;
  py::Object done = py::Object::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return bool(done);
}

PyObject* build_module() {
  // The registry and its records back the class objects for the life of the process.
  auto* r = new py::Registry();
  for (Binder bind : kBinders) bind(*r);
  if (!check_registration(*r) || !r->create_types()) return nullptr;

  py::Object m = py::Object::steal(PyModule_Create(&zolk_module));
  if (!m) return nullptr;
  for (const char* key : kTopLevel)
    if (!add_class(m.get(), *r, key)) return nullptr;
  for (const Submodule& sub : kSubmodules)
    if (!add_submodule(m.get(), *r, sub)) return nullptr;
  if (!register_exit_work()) return nullptr;
  return m.release();
}

std::atomic<int64_t> first_interpreter{-1};
PyObject* the_module = nullptr;

}  // namespace
}  // namespace zolk

PyMODINIT_FUNC PyInit_zolk() {
  using namespace zolk;
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  int64_t unset = -1;
  if (!first_interpreter.compare_exchange_strong(unset, id) && unset != id) {
    PyErr_SetString(PyExc_ImportError,
                    "zolk does not support sub-interpreters: it can only be imported once per process");
    return nullptr;
  }
  if (!the_module) the_module = build_module();
  return the_module ? Py_NewRef(the_module) : nullptr;
}

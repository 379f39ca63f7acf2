// PyInit_zolk: registers every class at the top level and in the twelve submodules, in the
// order of the tables below, once per process. Covered by tests/python/test_module.py.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "py/binders.h"

namespace zolk {
namespace {

// The core health checker shares its Python name with the service mesh's; the key tells
// them apart. At the top level the mesh's one is bound later under the same name.
constexpr const char* kCoreHealthChecker = "core/ZOLKHealthChecker";

constexpr const char* kTopLevel[] = {
    "ZOLKAppBuilder", "ZOLKAppRuntime", "ZOLKConfig", "ZOLKConfigManager", "ZOLKError",
    "ZOLKServiceContext", "ZOLKPythonModule", "ZOLKPythonModuleAdapter", "ZOLKPythonServiceModule",
    "ZOLKPythonAsyncServiceModule", "ZOLKLogger", "ZOLKLogConfig", "ZOLKLogLevel", "ZOLKFileSystem",
    "ZOLKHookBus", "ZOLKHookEvent", "ZOLKHookKind", "ZOLKModulePhase", "ZOLKLockError",
    "ZOLKHealthStatus", "ZOLKHealthCheckResult", "ZOLKHealthCheckConfig", "ZOLKHealthReport",
    kCoreHealthChecker, "ZOLKLifecycleObserver",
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

// The classes that accept Python subclasses besides ZOLKError; a stand-in for one of them,
// before its subsystem declares it, must accept them too.
bool accepts_subclasses(std::string_view key) {
  return key == "ZOLKPythonServiceModule" || key == "ZOLKPythonAsyncServiceModule" || key == "ZOLKCacheEvent" ||
         key == "ZOLKRouteAction";
}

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
  PyTypeObject* type = r.find(key, accepts_subclasses(key) ? py::subclassable : py::final_);
  return type && add_to_module(module, _PyType_Name(type), reinterpret_cast<PyObject*>(type));
}

bool add_submodule(PyObject* top, py::Registry& r, const Submodule& sub) {
  // A bare-named module, reachable only as an attribute: zolk is not a package.
  py::Object m = py::Object::steal(PyModule_New(sub.name));
  if (!m || PyObject_SetAttrString(m.get(), "__doc__", Py_None) < 0) return false;
  for (const char* key : sub.classes)
    if (!add_class(m.get(), r, key)) return false;
  return add_to_module(top, sub.name, m.get());
}

PyObject* build_module() {
  // The registry and its records back the class objects for the life of the process.
  auto* r = new py::Registry();
  bind_core(*r);
  bind_hooks(*r);
  bind_database(*r);
  bind_protocol(*r);
  bind_observability(*r);
  bind_module_rpc(*r);
  bind_validation(*r);
  bind_config(*r);
  bind_fs(*r);
  bind_log(*r);
  bind_queue(*r);
  if (!r->create_types()) return nullptr;

  py::Object m = py::Object::steal(PyModule_Create(&zolk_module));
  if (!m) return nullptr;
  for (const char* key : kTopLevel)
    if (!add_class(m.get(), *r, key)) return nullptr;
  for (const Submodule& sub : kSubmodules)
    if (!add_submodule(m.get(), *r, sub)) return nullptr;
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

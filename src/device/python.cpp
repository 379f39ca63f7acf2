// The Python face of the device model: kinds, states and capabilities, the device record and
// its readings, settings, requests and allocations, scheduling vocabulary, resource pools,
// the discovery result and the device controller. The discovery engine has no Python face.
// Covered by tests/python/test_device.py.
#include "device/controller.h"
#include "device/device.h"
#include "device/discovery_result.h"
#include "device/pools.h"
#include "device/requests.h"
#include "device/scheduling.h"
#include "device/settings.h"
#include "py/bind/bind.h"
#include "py/bind/blocking.h"

namespace zolk {
namespace {

using namespace device;

// Names without behaviour: the device package lists them, but the library has no scheduler.
struct DeviceScheduler {};
// Like DeviceScheduler, an empty placeholder that is registered below only to carry a class name
// and docstring.
struct AllocationRequest {};
struct AllocationRecord {};
struct AllocationStatistics {};
struct DeviceTypeStatistics {};
struct SchedulingRecommendation {};

// Registers the device kinds, the device states and the capability record with its fluent builder.
void bind_vocabulary(py::Registry& r) {
  // Gives the Python names in the order of the DeviceType values; the string form comes from
  // type_name, and each new_ static method returns one fixed kind.
  r.enumeration<DeviceType>("ZOLKDeviceType",
                            "Device type enumeration\n\n"
                            "Defines the different types of devices supported by the ZOLK system.",
                            {"CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"})
      .str([](DeviceType t) { return std::string(type_name(t)); })
      .static_method("new_cpu()", [] { return DeviceType::CPU; })
      .static_method("new_gpu()", [] { return DeviceType::GPU; })
      .static_method("new_memory()", [] { return DeviceType::Memory; })
      .static_method("new_storage()", [] { return DeviceType::Storage; })
      .static_method("new_network()", [] { return DeviceType::Network; })
      .static_method("new_sensor()", [] { return DeviceType::Sensor; })
      .static_method("new_actuator()", [] { return DeviceType::Actuator; })
      .static_method("new_custom()", [] { return DeviceType::Custom; });
  // Names in the same order as the states in the base-score table of the health scoring: Unknown,
  // Available, Busy, Error, Offline, Maintenance, Degraded, Allocated.
  r.enumeration<DeviceStatus>("ZOLKDeviceStatus",
                              "Device status enumeration\n\n"
                              "Defines the statuses a device can have during its lifecycle.",
                              {"Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded",
                               "Allocated"});

  using C = DeviceCapabilities;
  // Every with_ lambda takes the record by value, changes that copy and returns it, so the
  // receiver in Python is never modified; get_ readers return copies as well.
  r.cls<C>("ZOLKDeviceCapabilities",
           "Device capabilities structure\n\n"
           "Describes compute power, memory, storage, bandwidth and custom capabilities of a device, "
           "with a fluent builder API: every with_ method returns a new record.")
      .init("ZOLKDeviceCapabilities()", [] { return C(); })
      .static_method("default_capabilities()", [] { return C(); })
      .method("with_compute_units($self, units)", [](C c, uint64_t units) { c.compute_units = units; return c; })
      .method("with_memory_gb($self, memory)", [](C c, double memory) { c.memory_gb = memory; return c; })
      .method("with_storage_gb($self, storage)", [](C c, double storage) { c.storage_gb = storage; return c; })
      .method("with_bandwidth_gbps($self, bandwidth)",
              [](C c, double bandwidth) { c.bandwidth_gbps = bandwidth; return c; })
      .method("with_custom_capability($self, key, value)",
              [](C c, std::string key, std::string value) {
                // insert_or_assign replaces the value of a key that is already present instead of
                // keeping the old one.
                c.custom_capabilities.insert_or_assign(std::move(key), std::move(value));
                return c;
              })
      .method("get_compute_units($self)", [](const C& c) { return c.compute_units; })
      .method("get_memory_gb($self)", [](const C& c) { return c.memory_gb; })
      .method("get_storage_gb($self)", [](const C& c) { return c.storage_gb; })
      .method("get_bandwidth_gbps($self)", [](const C& c) { return c.bandwidth_gbps; })
      .method("get_custom_capabilities($self)", [](const C& c) { return c.custom_capabilities; })
      .method("meets_requirements($self, requirements)", &C::meets_requirements);
}

// Registers the readings record and the device record with its lifecycle, tag, allocation and
// health methods.
void bind_device_record(py::Registry& r) {
  // Only construction is bound: Python cannot read or set the individual readings, and the record
  // is useful only when passed to the health-score methods.
  r.cls<DeviceHealthMetrics>("ZOLKDeviceHealthMetrics",
                             "Device health metrics structure\n\n"
                             "Readings used to monitor device performance and reliability; they are seen "
                             "only through a device's health scores.")
      .init("ZOLKDeviceHealthMetrics()", [] { return DeviceHealthMetrics(); })
      .static_method("default_metrics()", [] { return DeviceHealthMetrics(); });

  // Shared by the constructor and default_device, so both build a device in exactly the same way.
  auto make = [](std::string name, DeviceType type) { return Device(std::move(name), type); };
  // Readers return copies of the device's fields; with_capabilities takes the device by value and
  // returns a changed copy, while the set_, add_ and other mutators act on the Python object
  // itself.
  r.cls<Device>("ZOLKDevice",
                "Smart device representation\n\n"
                "A device with its status, capabilities, health metrics and lifecycle information: "
                "location, group, tags, metadata, the allocation holding it and when it was last seen.")
      .init("ZOLKDevice(name, device_type)", make)
      .static_method("default_device(name, device_type)", make)
      .method("id($self)", [](const Device& d) { return d.id; })
      .method("name($self)", [](const Device& d) { return d.name; })
      .method("device_type($self)", [](const Device& d) { return d.device_type; })
      .method("status($self)", [](const Device& d) { return d.status; })
      .method("capabilities($self)", [](const Device& d) { return d.capabilities; })
      .method("health_metrics($self)", [](const Device& d) { return d.health_metrics; })
      .method("set_status($self, status)", &Device::set_status)
      .method("update_health_metrics($self, metrics)", &Device::update_health_metrics)
      .method("increment_error_count($self)", &Device::increment_error_count)
      .method("update_throughput($self, throughput)", &Device::update_throughput)
      .method("with_capabilities($self, capabilities)",
              [](Device d, const DeviceCapabilities& c) { d.capabilities = c; return d; })
      .method("set_location($self, location)", [](Device& d, std::string l) { d.location = std::move(l); })
      .method("add_metadata($self, key, value)",
              [](Device& d, std::string key, std::string value) {
                // A repeated metadata key overwrites its earlier value.
                d.metadata.insert_or_assign(std::move(key), std::move(value));
              })
      .method("update_last_seen($self)", &Device::update_last_seen)
      .method("is_available($self)", &Device::is_available)
      .method("is_allocated($self)", &Device::is_allocated)
      .method("allocate($self, allocation_id)", &Device::allocate)
      .method("release($self)", &Device::release)
      .method("group($self)", [](const Device& d) { return d.group; })
      .method("set_group($self, group)", [](Device& d, std::optional<std::string> g) { d.group = std::move(g); })
      .method("tags($self)", [](const Device& d) { return d.tags; })
      .method("add_tag($self, tag)", &Device::add_tag)
      .method("remove_tag($self, tag)", &Device::remove_tag)
      .method("has_tag($self, tag)", &Device::has_tag)
      .method("get_allocation_id($self)", [](const Device& d) { return d.allocation_id; })
      .method("health_score($self)", &Device::health_score)
      .method("is_responsive($self, timeout_secs)",
              [](const Device& d, int64_t timeout) { return d.is_responsive(timeout, UtcTime::now()); })
      .method("dynamic_health_score($self, health_metrics)",
              [](const Device& d, const DeviceHealthMetrics& m) { return d.dynamic_health_score(m); })
      .method("is_healthy($self, health_metrics, timeout_secs)",
              [](const Device& d, const DeviceHealthMetrics& m, int64_t timeout) {
                // Healthy needs responsiveness, a dynamic score above 50 and a status other than
                // Error or Offline; a Maintenance device (base 60) at 50% CPU and nothing else
                // scores exactly 50 and so is not healthy.
                return d.is_healthy(m, timeout, UtcTime::now());
              })
      .method("metadata($self)", [](const Device& d) { return d.metadata; });
}

// Registers the control and module settings, which Python can only construct, and the record
// describing a remotely discovered device.
void bind_settings(py::Registry& r) {
  r.cls<DeviceControlConfig>("ZOLKDeviceControlConfig", "Configuration for device control module")
      .init("ZOLKDeviceControlConfig()", [] { return DeviceControlConfig(); })
      .static_method("default_config()", [] { return DeviceControlConfig(); });
  r.cls<DeviceConfig>("ZOLKDeviceConfig", "Configuration for device module")
      .init("ZOLKDeviceConfig()", [] { return DeviceConfig(); })
      .static_method("default_config()", [] { return DeviceConfig(); });
  // Shared by the constructor and default_info; the three strings fill the record in the order id,
  // device type, source.
  auto info = [](std::string id, std::string device_type, std::string source) {
    return NetworkDeviceInfo{std::move(id), std::move(device_type), std::move(source)};
  };
  r.cls<NetworkDeviceInfo>("NetworkDeviceInfo", "Network device information for remote device discovery")
      .init("NetworkDeviceInfo(id, device_type, source)", info)
      .static_method("default_info(id, device_type, source)", info);
}

// Every reader hands out a copy; every setter stores one.
void bind_requests(py::Registry& r) {
  // The string form indexes kNames by the class's value, so the names must stay in the order
  // Critical, High, Medium, Low.
  r.enumeration<RequestSlaClass>("ZOLKRequestSlaClass",
                                 "SLA class for a resource request.\n\n"
                                 "Schedulers can use the class to trade off latency, availability and "
                                 "resource usage.",
                                 {"Critical", "High", "Medium", "Low"})
      .str([](RequestSlaClass c) {
        static constexpr const char* kNames[] = {"Critical", "High", "Medium", "Low"};
        return std::string(kNames[size_t(c)]);
      });

  using W = ResourceWeights;
  // The constructor's arguments fill the weights in the order compute, memory, storage, bandwidth;
  // the setters store whatever double they are given.
  r.cls<W>("ZOLKResourceWeights",
           "Relative importance of compute, memory, storage and bandwidth for a request; schedulers can "
           "use the weights when computing fitness scores.")
      .init("ZOLKResourceWeights(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)",
            [](double compute, double memory, double storage, double bandwidth) {
              return W{compute, memory, storage, bandwidth};
            })
      .static_method("default_weights()", [] { return W(); })
      .method("compute_weight($self)", [](const W& w) { return w.compute_weight; })
      .method("memory_weight($self)", [](const W& w) { return w.memory_weight; })
      .method("storage_weight($self)", [](const W& w) { return w.storage_weight; })
      .method("bandwidth_weight($self)", [](const W& w) { return w.bandwidth_weight; })
      .method("set_compute_weight($self, weight)", [](W& w, double v) { w.compute_weight = v; })
      .method("set_memory_weight($self, weight)", [](W& w, double v) { w.memory_weight = v; })
      .method("set_storage_weight($self, weight)", [](W& w, double v) { w.storage_weight = v; })
      .method("set_bandwidth_weight($self, weight)", [](W& w, double v) { w.bandwidth_weight = v; })
      .str(&W::text);

  using A = AffinityRules;
  // Only readers are bound, each returning a copy of one label collection, so Python cannot change
  // the rules of an existing record.
  r.cls<A>("ZOLKAffinityRules",
           "Affinity or anti-affinity rules: label key/value pairs that implementations can interpret "
           "using device metadata such as location, zone, rack or tenant.")
      .init("ZOLKAffinityRules()", [] { return A(); })
      .static_method("default_rules()", [] { return A(); })
      .method("required_labels($self)", [](const A& a) { return a.required_labels; })
      .method("preferred_labels($self)", [](const A& a) { return a.preferred_labels; })
      .method("forbidden_labels($self)", [](const A& a) { return a.forbidden_labels; })
      .str(&A::text);

  using Q = ResourceRequest;
  // The constructor fills the request's first five fields in order and leaves the SLA class,
  // weights and affinity rules at their defaults; their setters take optionals, so None clears a
  // preference.
  r.cls<Q>("ZOLKResourceRequest",
           "A request for a device: its type, the capabilities it needs, a priority and a time-out, with "
           "optional scheduling preferences (SLA class, resource weights, affinity and anti-affinity rules).")
      .init("ZOLKResourceRequest(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)",
            [](std::string id, DeviceType type, const DeviceCapabilities& caps, uint8_t priority, uint64_t timeout) {
              return Q{std::move(id), type, caps, priority, timeout};
            })
      .method("request_id($self)", [](const Q& q) { return q.request_id; })
      .method("device_type($self)", [](const Q& q) { return q.device_type; })
      .method("required_capabilities($self)", [](const Q& q) { return q.required_capabilities; })
      .method("priority($self)", [](const Q& q) { return q.priority; })
      .method("timeout_secs($self)", [](const Q& q) { return q.timeout_secs; })
      .method("sla_class($self)", [](const Q& q) { return q.sla_class; })
      .method("resource_weights($self)", [](const Q& q) { return q.resource_weights; })
      .method("affinity($self)", [](const Q& q) { return q.affinity; })
      .method("anti_affinity($self)", [](const Q& q) { return q.anti_affinity; })
      .method("set_priority($self, priority)", [](Q& q, uint8_t v) { q.priority = v; })
      .method("set_timeout_secs($self, timeout_secs)", [](Q& q, uint64_t v) { q.timeout_secs = v; })
      .method("set_sla_class($self, sla_class)", [](Q& q, std::optional<RequestSlaClass> v) { q.sla_class = v; })
      .method("set_resource_weights($self, resource_weights)",
              [](Q& q, std::optional<ResourceWeights> v) { q.resource_weights = std::move(v); })
      .method("set_affinity($self, affinity)",
              [](Q& q, std::optional<AffinityRules> v) { q.affinity = std::move(v); })
      .method("set_anti_affinity($self, anti_affinity)",
              [](Q& q, std::optional<AffinityRules> v) { q.anti_affinity = std::move(v); })
      .str(&Q::text);

  using L = ResourceAllocation;
  // The allocation's times are taken from the clock when it is built, and the readers report them
  // as RFC 3339 strings.
  r.cls<L>("ZOLKResourceAllocation",
           "A successful allocation: the allocated device, the request it serves, when it was allocated "
           "and when it expires.")
      .init("ZOLKResourceAllocation(allocation_id, device_id, device_name, request)",
            [](std::string id, std::string device_id, std::string device_name,
               const ResourceRequest& request) -> py::Checked<L> {
              // make returns nothing when the expiry it derives from the request and the current
              // time cannot be represented; that case is raised as OverflowError instead of
              // returning an allocation.
              std::optional<L> a = L::make(std::move(id), std::move(device_id), std::move(device_name), request,
                                           UtcTime::now());
              if (!a) return py::Raise{PyExc_OverflowError, "Allocation expiry out of range"};
              return std::move(*a);
            })
      .method("allocation_id($self)", [](const L& a) { return a.allocation_id(); })
      .method("device_id($self)", [](const L& a) { return a.device_id(); })
      .method("device_name($self)", [](const L& a) { return a.device_name(); })
      .method("request($self)", [](const L& a) { return a.request(); })
      .method("allocated_at($self)", [](const L& a) { return a.allocated_at().rfc3339(); })
      .method("expires_at($self)", [](const L& a) { return a.expires_at().rfc3339(); })
      .method("is_expired($self)", [](const L& a) { return a.is_expired(UtcTime::now()); })
      .method("remaining_time($self)", [](const L& a) { return a.remaining_time(UtcTime::now()); })
      .str(&L::text);
}

// Registers the scheduling vocabulary, the scheduler and settings, the control module and the
// placeholder classes.
void bind_scheduling(py::Registry& r) {
  // The Python names of the policies, given in the order of the enumeration's values.
  r.enumeration<SchedulingPolicy>(
      "ZOLKSchedulingPolicy",
      "Scheduling policy enum - defines different algorithms for device selection",
      {"FIRSTFIT", "BESTFIT", "WORSTFIT", "ROUNDROBIN", "PRIORITYBASED", "LOADBALANCED"});
  r.enumeration<SchedulingRecommendationType>(
      "ZOLKSchedulingRecommendationType",
      "Scheduling recommendation types - categories of scheduling recommendations",
      {"USE_DEFAULT_POLICY", "CONTINUE_CURRENT_POLICY", "CONSIDER_POLICY_CHANGE", "OPTIMIZE_FOR_LONG_RUNNING",
       "OPTIMIZE_FOR_SHORT_RUNNING", "LOAD_BALANCE", "PRIORITIZE"});
  r.cls<ResourceScheduler>("ZOLKResourceScheduler", "Resource scheduler for device management")
      .init("ZOLKResourceScheduler()", [] { return ResourceScheduler(); });
  r.cls<DeviceSchedulingConfig>("ZOLKDeviceSchedulingConfig",
                                "Scheduling configuration for device control module\n\n"
                                "Settings for scheduling and resource management.")
      .init("ZOLKDeviceSchedulingConfig()", [] { return DeviceSchedulingConfig(); })
      .static_method("default_config()", [] { return DeviceSchedulingConfig(); });
  // No constructor is bound here; get_config hands Python the configuration's debug text and not
  // the configuration record.
  r.cls<DeviceControlModule>("ZOLKDeviceControlModule",
                             "Main device control module, providing device discovery, control and resource "
                             "scheduling.")
      .method("get_config($self)", [](const DeviceControlModule& m) { return m.config.debug_text(); });

  // Like the five below it, registered with a name and docstring but with no constructor or
  // methods.
  r.cls<DeviceScheduler>("ZOLKDeviceScheduler",
                         "Device Scheduler\n\n"
                         "Device scheduler - manages device resource allocation and scheduling");
  r.cls<AllocationRequest>("ZOLKAllocationRequest", "Allocation request - request for device resources");
  r.cls<AllocationRecord>("ZOLKAllocationRecord", "Allocation record - details of a device allocation");
  r.cls<AllocationStatistics>("ZOLKAllocationStatistics",
                              "Allocation statistics - comprehensive metrics about device allocations");
  r.cls<DeviceTypeStatistics>("ZOLKDeviceTypeStatistics",
                              "Device type statistics - metrics for a specific device type");
  r.cls<SchedulingRecommendation>("ZOLKSchedulingRecommendation",
                                  "Scheduling recommendation - suggestion for optimizing scheduling");
}

// Pool records are edited through properties; a write converts first and stores only a value
// that converted, so a refused one leaves the field as it was.
void bind_pools(py::Registry& r) {
  using P = ResourcePoolConfig;
  // py_new_with_name sets only the name and device type; the limits keep their defaults of 10
  // allocations, 60 seconds and 30 seconds.
  r.cls<P>("ZOLKResourcePoolConfig",
           "Configuration for a resource pool\n\n"
           "The pool's name, the type of device it holds and its allocation and health-check limits.")
      .init("ZOLKResourcePoolConfig()", [] { return P(); })
      .static_method("py_new_with_name(name, device_type)",
                     [](std::string name, DeviceType type) { return P{std::move(name), type}; })
      .prop_rw("name", &P::name).prop_doc("Name of the resource pool")
      .prop_rw("device_type", &P::device_type).prop_doc("Type of devices that will be in the pool")
      .prop_rw("max_concurrent_allocations", &P::max_concurrent_allocations)
      .prop_doc("Maximum number of concurrent allocations allowed")
      .prop_rw("allocation_timeout_secs", &P::allocation_timeout_secs)
      .prop_doc("Timeout for device allocation in seconds")
      .prop_rw("health_check_interval_secs", &P::health_check_interval_secs)
      .prop_doc("Interval for health checks in seconds");
  // Only construction is bound; the map of pools is not reachable from Python.
  r.cls<ResourcePoolManager>("ZOLKResourcePoolManager",
                             "Resource pool manager for managing multiple resource pools\n\n"
                             "Holds pools by name.")
      .init("ZOLKResourcePoolManager()", [] { return ResourcePoolManager(); });
  // Registered with neither constructor nor properties, so Python can only hold pools that it is
  // handed.
  r.cls<ResourcePool>("ZOLKResourcePool", "Resource pool for managing multiple similar devices");

  using S = ResourcePoolStatistics;
  // Every field is a read-write property, and no write checks one field against another, so a
  // utilization outside 0.0–1.0 or more available than total devices is stored as given.
  r.cls<S>("ZOLKResourcePoolStatistics",
           "Resource pool statistics structure\n\n"
           "Device counts, utilization, summed capacities, averaged health readings and a count per "
           "device status of one pool, with the figures of its connection pool when there is one.")
      .init("ZOLKResourcePoolStatistics()", [] { return S(); })
      .prop_rw("total_devices", &S::total_devices).prop_doc("Total number of devices in the pool")
      .prop_rw("available_devices", &S::available_devices).prop_doc("Number of available devices in the pool")
      .prop_rw("allocated_devices", &S::allocated_devices).prop_doc("Number of allocated devices in the pool")
      .prop_rw("utilization_rate", &S::utilization_rate).prop_doc("Utilization rate of the pool (0.0 - 1.0)")
      .prop_rw("total_compute_units", &S::total_compute_units).prop_doc("Total compute units across all devices")
      .prop_rw("total_memory_gb", &S::total_memory_gb).prop_doc("Total memory in gigabytes across all devices")
      .prop_rw("total_storage_gb", &S::total_storage_gb).prop_doc("Total storage in gigabytes across all devices")
      .prop_rw("total_bandwidth_gbps", &S::total_bandwidth_gbps)
      .prop_doc("Total bandwidth in gigabits per second across all devices")
      .prop_rw("average_health_score", &S::average_health_score).prop_doc("Average health score across all devices")
      .prop_rw("device_type", &S::device_type).prop_doc("Type of devices in the pool")
      .prop_rw("connection_pool_stats", &S::connection_pool_stats).prop_doc("Connection pool statistics")
      .prop_rw("status_distribution", &S::status_distribution).prop_doc("Device status distribution")
      .prop_rw("average_response_time_ms", &S::average_response_time_ms)
      .prop_doc("Average response time in milliseconds")
      .prop_rw("average_network_latency_ms", &S::average_network_latency_ms)
      .prop_doc("Average network latency in milliseconds (for network devices)")
      .prop_rw("average_disk_iops", &S::average_disk_iops).prop_doc("Average disk IOPS (for storage devices)")
      .prop_rw("average_battery_level_percent", &S::average_battery_level_percent)
      .prop_doc("Average battery level percentage (for battery-powered devices)")
      .prop_rw("average_cpu_usage_percent", &S::average_cpu_usage_percent).prop_doc("Average CPU usage percentage")
      .prop_rw("average_memory_usage_percent", &S::average_memory_usage_percent)
      .prop_doc("Average memory usage percentage")
      .prop_rw("average_temperature_celsius", &S::average_temperature_celsius)
      .prop_doc("Average temperature in Celsius")
      .prop_rw("total_error_count", &S::total_error_count).prop_doc("Total error count across all devices")
      .prop_rw("average_throughput", &S::average_throughput).prop_doc("Average throughput across all devices")
      .prop_rw("average_uptime_seconds", &S::average_uptime_seconds).prop_doc("Average uptime in seconds");

  using N = ConnectionPoolStatistics;
  // Properties only, with no constructor registered here.
  r.cls<N>("ZOLKConnectionPoolStatistics", "Connection pool statistics")
      .prop_rw("total_connections", &N::total_connections).prop_doc("Total number of connections")
      .prop_rw("active_connections", &N::active_connections).prop_doc("Number of active connections")
      .prop_rw("idle_connections", &N::idle_connections).prop_doc("Number of idle connections")
      .prop_rw("unhealthy_connections", &N::unhealthy_connections).prop_doc("Number of unhealthy connections")
      .prop_rw("available_slots", &N::available_slots).prop_doc("Number of available connection slots")
      .prop_rw("total_successful_operations", &N::total_successful_operations)
      .prop_doc("Total successful operations across all connections")
      .prop_rw("total_failed_operations", &N::total_failed_operations)
      .prop_doc("Total failed operations across all connections")
      .prop_rw("average_response_time_ms", &N::average_response_time_ms)
      .prop_doc("Average response time across all connections")
      .prop_rw("health_check_interval_secs", &N::health_check_interval_secs)
      .prop_doc("Health check interval in seconds")
      .prop_rw("last_health_check_secs", &N::last_health_check_secs)
      .prop_doc("Last health check timestamp (seconds since Unix epoch)");
}

// The _impl readers return copies of the result's lists and count; the string form is the text()
// summary.
void bind_discovery_result(py::Registry& r) {
  using D = DiscoveryResult;
  r.cls<D>("ZOLKDiscoveryResult",
           "Result structure for device discovery operations.\n\n"
           "The devices a discovery run registered, the devices whose status it refreshed and the "
           "identifiers of the devices it removed.")
      .init("ZOLKDiscoveryResult()", [] { return D(); })
      .static_method("default_result()", [] { return D(); })
      .method("discovered_devices_impl($self)", [](const D& d) { return d.discovered_devices; })
      .method("updated_devices_impl($self)", [](const D& d) { return d.updated_devices; })
      .method("removed_devices_impl($self)", [](const D& d) { return d.removed_devices; })
      .method("total_devices_impl($self)", [](const D& d) { return d.total_devices; })
      .str(&D::text);
}

// The controller's blocking methods do their work inline; inside a running lifecycle's
// callback they are refused all the same, as every blocking call is.
void bind_controller(py::Registry& r) {
  using C = DeviceController;
  // Registers the controller; methods that can fail are wrapped in py::raises, whose prefix heads
  // the message of the exception raised when the call fails.
  r.cls<C>("ZOLKDeviceController", "Device controller - manages device lifecycle and state")
      .init("ZOLKDeviceController()", [] { return C(); })
      .static_method("default_controller()", [] { return C(); })
      .method("find_suitable_device($self, device_type, requirements)",
              py::raises("Failed to find suitable device: {}",
                         [](const C& c, DeviceType type, const DeviceCapabilities& req) {
                           // Runs the lookup in place on the calling thread; the return type is
                           // spelled out so the lambda returns exactly this Result type.
                           return py::run_inline([&]() -> Result<std::optional<Device>> {
                             return c.find_suitable_device(type, req);
                           });
                         }))
      .method("allocate_device($self, device_id, allocation_id)",
              py::raises("Device allocation failed: {}",
                         [](C& c, const std::string& device, const std::string& allocation) {
                           // Runs in place like the other wrapped methods and is refused inside a
                           // running lifecycle's callback.
                           return py::run_inline([&] { return c.allocate_device(device, allocation); });
                         }))
      .method("release_device_by_allocation($self, allocation_id)",
              py::raises("Device release failed: {}", [](C& c, const std::string& allocation) {
                // Releases whatever the controller holds under this allocation id, run in place.
                return py::run_inline([&] { return c.release_device_by_allocation(allocation); });
              }))
      .method("get_all_devices($self)", &C::get_all_devices)
      .method("release_all_devices($self)", &C::release_all_devices)
      .method("device_count($self)", &C::device_count)
      .method("get_devices_by_type($self, device_type)", &C::get_devices_by_type)
      .method("perform_health_checks($self)", py::raises("Health checks failed: {}", [](C& c) {
                // Returns pairs of device id and health score, with the Result type spelled out as
                // for the lookup.
                return py::run_inline([&]() -> Result<std::vector<std::pair<std::string, uint8_t>>> {
                  return c.perform_health_checks();
                });
              }))
      .method("get_device_health($self, device_id)",
              py::raises("Failed to get device health: {}", [](const C& c, const std::string& device) {
                // The health readings of one device, looked up by id and run in place.
                return py::run_inline([&] { return c.get_device_health(device); });
              }))
      .method("get_all_device_health($self)", py::raises("Failed to get all device health: {}", [](const C& c) {
                // The readings of every device keyed by device id; the Result type is spelled out
                // as in the other wrapped calls.
                return py::run_inline([&]() -> Result<std::unordered_map<std::string, DeviceHealthMetrics>> {
                  return c.get_all_device_health();
                });
              }))
      .method("start_health_checks($self, interval_secs)", &C::start_health_checks)
      .method("discover_devices($self)", py::raises("Device discovery failed: {}", [](C& c) {
                // Runs discovery in place and hands back its result, or raises with the prefix
                // "Device discovery failed".
                return py::run_inline([&] { return c.discover_devices(); });
              }))
      .method("discover_system_devices($self, config)",
              py::raises("System device discovery failed: {}", [](C& c, const DeviceControlConfig& config) {
                // Takes the control configuration and runs the system discovery in place.
                return py::run_inline([&] { return c.discover_system_devices(config); });
              }));
}

}  // namespace

// Registers every group of the device package once, vocabulary first and the controller last.
void bind_device(py::Registry& r) {
  bind_vocabulary(r);
  bind_device_record(r);
  bind_settings(r);
  bind_requests(r);
  bind_scheduling(r);
  bind_pools(r);
  bind_discovery_result(r);
  bind_controller(r);
}

}  // namespace zolk

// The Python face of the service mesh: the mesh, its settings and endpoints, the health
// checker, service status and the discovery classes, the traffic manager, the traffic records
// and the route-action variants. Covered by tests/python/test_service_mesh.py and
// tests/python/test_gateway.py.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "py/bind/bind.h"
#include "py/bind/blocking.h"
#include "service_mesh/discovery.h"
#include "service_mesh/health_check/health_check.h"
#include "service_mesh/mesh.h"
#include "service_mesh/traffic_management/traffic_manager.h"

namespace zolk {
namespace {

using namespace service_mesh;
using namespace service_mesh::traffic_management;
using health_check::HealthChecker;

// A class that carries only its documentation: nothing in the library makes one.
struct ServiceMeshStats {};

// These classes carry no documentation of their own.
constexpr const char* kNoDoc = "";

// One message shared by both traffic-manager methods, which answer every call with this error and
// read no table.
constexpr const char* kTrafficManagementNotSupported = "Async traffic management not supported from Python yet";

void bind_discovery(py::Registry& r) {
  r.enumeration<ServiceStatus>("ZOLKServiceStatus", kNoDoc,
                               {"Starting", "Running", "Stopping", "Stopped", "Unhealthy"});
  // Bound as a shared pointer, the way the mesh holds its discovery part.
  r.cls<std::shared_ptr<ServiceDiscovery>>("ZOLKServiceDiscovery", kNoDoc);
  r.cls<ServiceInstance>("ZOLKServiceInstance", kNoDoc);
}

// The variant's alternative index, 0 Route, 1 Redirect, 2 DirectResponse in declaration order; the
// variants below register under these same numbers.
size_t action_index(const RouteAction& a) { return a.action.index(); }

template <class V>
const V& action_as(const RouteAction& a) {
  // std::get throws std::bad_variant_access when another alternative is held, so each accessor
  // below must stay paired with the variant index it reads.
  return std::get<V>(a.action);
}

void bind_route_action(py::Registry& r) {
  using Action = RouteAction;
  auto base = r.data_enum<Action>("ZOLKRouteAction", kNoDoc, &action_index);
  // Index 0 must match Route's place in RouteAction::action; reordering the alternatives without
  // changing these numbers would mislabel actions.
  r.variant(base, "Route", 0, "ZOLKRouteAction_Route(_0)",
            [](std::vector<WeightedDestination> to) { return Action{Action::Route{std::move(to)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::Route>(a).destinations; });
  r.variant(base, "Redirect", 1, "ZOLKRouteAction_Redirect(_0)",
            [](std::string target) { return Action{Action::Redirect{std::move(target)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::Redirect>(a).target; });
  // The constructor takes status then body, and the tuple fields expose them as _0 and _1 in that
  // same order.
  r.variant(base, "DirectResponse", 2, "ZOLKRouteAction_DirectResponse(_0, _1)",
            [](uint16_t status, std::string body) { return Action{Action::DirectResponse{status, std::move(body)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::DirectResponse>(a).status; },
                    [](const Action& a) { return action_as<Action::DirectResponse>(a).body; });
}

void bind_traffic_management(py::Registry& r) {
  // Bound by value; copies of a TrafficManager share its tables and task list.
  r.cls<TrafficManager>("ZOLKTrafficManager", kNoDoc)
      .init("ZOLKTrafficManager(enabled)", [](bool enabled) { return TrafficManager(enabled); })
      .method("add_traffic_route($self, _route)",
              [](const TrafficManager&, const TrafficRoute&) -> py::Checked<void> {
                return py::runtime_error(kTrafficManagementNotSupported);
              },
              "Add traffic route from Python")
      .method("get_traffic_routes($self, _service_name)",
              [](const TrafficManager&, std::string_view) -> py::Checked<void> {
                return py::runtime_error(kTrafficManagementNotSupported);
              },
              "Get traffic routes from Python");
  // These three records are bound with no constructor or method here.
  r.cls<TrafficRoute>("ZOLKTrafficRoute", kNoDoc);
  r.cls<MatchCriteria>("ZOLKMatchCriteria", kNoDoc);
  r.cls<WeightedDestination>("ZOLKWeightedDestination", kNoDoc);
  bind_route_action(r);
}

// A period in whole seconds, as checks take it. The timer counts nanoseconds in 64 bits, so
// periods beyond a century are held at one: either way the check runs once per call.
py::Checked<std::chrono::nanoseconds> check_period(const char* name, uint64_t seconds) {
  // A century of 365-day years is 3,153,600,000 s, about 3.15e18 ns, under the int64 limit near
  // 9.22e18; 10^10 s would be 10^19 ns and overflow.
  constexpr uint64_t kLongestPeriod = 100ull * 365 * 24 * 3600;
  // Zero is refused because the mesh and the checker need a positive period; name fills the
  // message, e.g. "check_interval must be at least 1 second".
  if (seconds == 0) return py::value_error(fmt::format("{} must be at least 1 second", name));
  // Example: 5 gives 5,000,000,000 ns; any value above the century is clamped to it.
  return std::chrono::nanoseconds(std::chrono::seconds(std::min(seconds, kLongestPeriod)));
}

py::Checked<ServiceMeshConfig> make_config(uint64_t interval_seconds, gateway::CircuitBreakerConfig breaker,
                                           bool discovery, bool health_check, bool traffic_management,
                                           uint8_t strategy) {
  // The Python argument is in whole seconds, so sub-second intervals cannot be set from here.
  auto interval = check_period("health_check_interval", interval_seconds);
  if (!interval.ok()) return interval.raise();
  // The positional order must follow ServiceMeshConfig's field order: interval, breaker,
  // discovery, health check, traffic management, strategy.
  return ServiceMeshConfig{interval.value(), breaker, discovery, health_check, traffic_management, strategy};
}

void bind_mesh(py::Registry& r) {
  // Held by shared pointer so Python shares one mesh; get_config returns a copy, since its
  // lambda's deduced return type drops the reference.
  r.cls<std::shared_ptr<ServiceMesh>>("ZOLKServiceMesh",
                                      "The service mesh: registers service endpoints, checks their health in the "
                                      "background while a registering call runs, and answers discovery requests "
                                      "with the healthy ones, each answer kept for 30 seconds.")
      .init("ZOLKServiceMesh(config)", [](ServiceMeshConfig config) { return std::make_shared<ServiceMesh>(config); })
      // Blocking calls on a loop made for each; the checks a registration starts end with it.
      .method("register_service($self, service_name, endpoint, weight)",
              [](const std::shared_ptr<ServiceMesh>& mesh, std::string name, std::string endpoint, uint32_t weight) {
                // Registers with no metadata, the default of register_service.
                return py::block_on(mesh->register_service(std::move(name), std::move(endpoint), weight));
              },
              "Register a service from Python")
      .method("discover_service($self, service_name)",
              py::raises("Failed to discover service: {}",
                         [](const std::shared_ptr<ServiceMesh>& mesh, std::string name) {
                           // Discovery errors (switched off, unknown service, no healthy endpoint)
                           // go through py::raises with the message pattern above.
                           return py::block_on(mesh->discover_service(std::move(name)));
                         }),
              "Discover services from Python")
      .method("update_service_health($self, service_name, endpoint, is_healthy)",
              [](const std::shared_ptr<ServiceMesh>& mesh, std::string name, std::string endpoint, bool healthy) {
                // An unknown service or endpoint changes nothing and raises nothing.
                return py::block_on(mesh->update_service_health(std::move(name), std::move(endpoint), healthy));
              },
              "Update service health from Python")
      .method("get_config($self)", [](const std::shared_ptr<ServiceMesh>& mesh) { return mesh->config(); },
              "Get the service mesh configuration");
  // Built through make_config, so an interval of 0 is refused before any mesh can be made.
  r.cls<ServiceMeshConfig>("ZOLKServiceMeshConfig",
                           "Configuration for the service mesh. It holds the health-check interval in seconds, the "
                           "circuit breaker's settings, the discovery, health-check and traffic-management switches and "
                           "the load-balancing strategy byte. Its fields cannot be read back.")
      .init("ZOLKServiceMeshConfig(health_check_interval, circuit_breaker_config, enable_service_discovery, "
            "enable_health_check, enable_traffic_management, load_balancer_strategy)",
            &make_config);
  r.cls<ServiceEndpoint>("ZOLKServiceEndpoint",
                         "Service endpoint representation. It holds the service name, the endpoint address, the "
                         "time of the last health check, metadata, the weight and the health status.");
  // ServiceMeshStats is empty; the class is bound only for its documentation.
  r.cls<ServiceMeshStats>("ZOLKServiceMeshStats", "Service mesh statistics.");
}

void bind_health_check(py::Registry& r) {
  r.cls<std::shared_ptr<HealthChecker>>(
       "ZOLKHealthChecker",
       "Main health checker service.\n\nThis struct provides the core functionality for managing health checks, "
       "including\nregistering health checks, starting background monitoring, and retrieving health status.")
      .init("ZOLKHealthChecker(check_interval)",
            [](uint64_t seconds) -> py::Checked<std::shared_ptr<HealthChecker>> {
              // The checker's period follows the same rules as the mesh's: 0 refused, anything
              // above a century clamped.
              auto interval = check_period("check_interval", seconds);
              if (!interval.ok()) return interval.raise();
              return std::make_shared<HealthChecker>(interval.value());
            })
      .method("get_service_health_summary($self, _service_name)",
              [](const std::shared_ptr<HealthChecker>&, std::string_view) -> py::Checked<void> {
                // Answers every call with this error; the checker is not consulted.
                return py::runtime_error("Async health check not supported from Python yet");
              },
              "Get service health summary from Python");
}

}  // namespace

// Fills one registry with the mesh, health-check, discovery and traffic-management classes.
void bind_service_mesh(py::Registry& r) {
  bind_mesh(r);
  bind_health_check(r);
  bind_discovery(r);
  bind_traffic_management(r);
}

}  // namespace zolk

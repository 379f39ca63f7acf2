// The Python face of the service mesh's records: service status and the discovery classes,
// the traffic manager, the traffic records and the route-action variants.
// Covered by tests/python/test_gateway.py.
#include <memory>
#include <string>
#include <vector>

#include "py/bind/bind.h"
#include "service_mesh/discovery.h"
#include "service_mesh/traffic_management/traffic_manager.h"

namespace zolk {
namespace {

using namespace service_mesh;
using namespace service_mesh::traffic_management;

// These classes carry no documentation of their own.
constexpr const char* kNoDoc = "";

constexpr const char* kTrafficManagementNotSupported = "Async traffic management not supported from Python yet";

void bind_discovery(py::Registry& r) {
  r.enumeration<ServiceStatus>("ZOLKServiceStatus", kNoDoc,
                               {"Starting", "Running", "Stopping", "Stopped", "Unhealthy"});
  r.cls<std::shared_ptr<ServiceDiscovery>>("ZOLKServiceDiscovery", kNoDoc);
  r.cls<ServiceInstance>("ZOLKServiceInstance", kNoDoc);
}

size_t action_index(const RouteAction& a) { return a.action.index(); }

template <class V>
const V& action_as(const RouteAction& a) {
  return std::get<V>(a.action);
}

void bind_route_action(py::Registry& r) {
  using Action = RouteAction;
  auto base = r.data_enum<Action>("ZOLKRouteAction", kNoDoc, &action_index);
  r.variant(base, "Route", 0, "ZOLKRouteAction_Route(_0)",
            [](std::vector<WeightedDestination> to) { return Action{Action::Route{std::move(to)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::Route>(a).destinations; });
  r.variant(base, "Redirect", 1, "ZOLKRouteAction_Redirect(_0)",
            [](std::string target) { return Action{Action::Redirect{std::move(target)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::Redirect>(a).target; });
  r.variant(base, "DirectResponse", 2, "ZOLKRouteAction_DirectResponse(_0, _1)",
            [](uint16_t status, std::string body) { return Action{Action::DirectResponse{status, std::move(body)}}; })
      .tuple_fields([](const Action& a) { return action_as<Action::DirectResponse>(a).status; },
                    [](const Action& a) { return action_as<Action::DirectResponse>(a).body; });
}

void bind_traffic_management(py::Registry& r) {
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
  r.cls<TrafficRoute>("ZOLKTrafficRoute", kNoDoc);
  r.cls<MatchCriteria>("ZOLKMatchCriteria", kNoDoc);
  r.cls<WeightedDestination>("ZOLKWeightedDestination", kNoDoc);
  bind_route_action(r);
}

}  // namespace

void bind_service_mesh(py::Registry& r) {
  bind_discovery(r);
  bind_traffic_management(r);
}

}  // namespace zolk

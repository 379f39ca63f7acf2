// Registration, discovery with its cache, and health updates of the service mesh, with their
// blocking forms. Covered by tests/native/service_mesh/mesh_test.cpp.
#include "service_mesh/mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <iterator>

#include "platform/runtime/loop.h"

namespace zolk::service_mesh {
namespace {

namespace asio = boost::asio;

// Every failure reported here is of kind ServiceMesh; only the message varies.
Error mesh_error(std::string message) { return {ErrorKind::ServiceMesh, std::move(message)}; }

// Operations that cannot fail, as results for block_on.
asio::awaitable<Status> as_status(asio::awaitable<void> op) {
  // Awaits the operation, then answers an empty successful Status so block_on has a result to
  // return.
  co_await std::move(op);
  co_return Status{};
}

}  // namespace

ServiceMesh::ServiceMesh(ServiceMeshConfig config, WallClock clock)
    : config_(config),
      clock_(std::move(clock)),
      discovery_(std::make_shared<ServiceDiscovery>(config.enable_service_discovery)),
      health_checker_(std::make_shared<health_check::HealthChecker>(config.health_check_interval)),
      traffic_manager_(std::make_shared<traffic_management::TrafficManager>(config.enable_traffic_management)),
      circuit_breaker_(std::make_shared<gateway::CircuitBreaker>(config.circuit_breaker_config)),
      load_balancer_(std::make_shared<gateway::LoadBalancer>(config.load_balancer_strategy)) {}

asio::awaitable<void> ServiceMesh::register_service(std::string service_name, std::string endpoint, uint32_t weight,
                                                    std::map<std::string, std::string> metadata) {
  // Name and endpoint are copied here because both are used again below; last_health_check starts
  // at the registration time.
  ServiceEndpoint record{service_name, endpoint, clock_(), std::move(metadata), weight, EndpointHealth::Unknown};
  auto guard = co_await services_.lock.write();
  // A new service gets an empty list; registering the same endpoint twice appends a second record
  // rather than replacing the first.
  services_.entries[service_name].push_back(std::move(record));
  // The moves come last, after every other use of the two strings.
  if (config_.enable_health_check) health_checker_->start_health_check(std::move(service_name), std::move(endpoint));
}

asio::awaitable<Result<std::vector<ServiceEndpoint>>> ServiceMesh::discover_service(std::string service_name) {
  if (!config_.enable_service_discovery) co_return mesh_error("Service discovery is disabled");
  {
    // Scoped so the cache's read lock is released before services_ is locked, keeping the lock
    // order stated in mesh.h.
    auto cache_guard = co_await discovery_cache_.lock.read();
    auto cached = discovery_cache_.entries.find(service_name);
    // Strictly before expiry: cached at 100 s and expiring at 130 s, a call at 129 s is served
    // from the cache and one at 130 s recomputes.
    if (cached != discovery_cache_.entries.end() && clock_() < cached->second.expires_at)
      co_return cached->second.endpoints;
  }

  // This read guard is still held when the cache is written below, as the lock order requires.
  auto services_guard = co_await services_.lock.read();
  auto service = services_.entries.find(service_name);
  if (service == services_.entries.end()) co_return mesh_error(fmt::format("Service '{}' not found", service_name));
  std::vector<ServiceEndpoint> healthy;
  std::copy_if(service->second.begin(), service->second.end(), std::back_inserter(healthy),
               [](const ServiceEndpoint& e) { return e.health_status == EndpointHealth::Healthy; });
  if (healthy.empty()) co_return mesh_error(fmt::format("No healthy endpoints for service '{}'", service_name));

  // Expiry is counted from before the wait for the cache's write lock.
  WallTime expires_at = clock_() + kDiscoveryCacheTtl;
  auto cache_guard = co_await discovery_cache_.lock.write();
  // Replaces any older entry for the name; the stored copy and the returned list are equal.
  discovery_cache_.entries.insert_or_assign(std::move(service_name), CacheEntry{healthy, expires_at});
  co_return healthy;
}

asio::awaitable<void> ServiceMesh::update_service_health(std::string service_name, std::string endpoint,
                                                         bool healthy) {
  auto guard = co_await services_.lock.write();
  auto service = services_.entries.find(service_name);
  // An unknown service, like an unknown endpoint below, is ignored silently, with no error.
  if (service == services_.entries.end()) co_return;
  auto match = std::find_if(service->second.begin(), service->second.end(),
                            [&](const ServiceEndpoint& e) { return e.endpoint == endpoint; });
  if (match == service->second.end()) co_return;
  // The discovery cache is not touched, so a cached answer can keep listing an endpoint for up to
  // 30 s after it turns Unhealthy.
  match->health_status = healthy ? EndpointHealth::Healthy : EndpointHealth::Unhealthy;
  match->last_health_check = clock_();
}

Status ServiceMesh::register_service_blocking(std::string service_name, std::string endpoint, uint32_t weight) {
  // Registers with no metadata, the default of register_service.
  return platform::runtime::block_on(as_status(register_service(std::move(service_name), std::move(endpoint), weight)));
}

Result<std::vector<ServiceEndpoint>> ServiceMesh::discover_service_blocking(std::string service_name) {
  return platform::runtime::block_on(discover_service(std::move(service_name)));
}

Status ServiceMesh::update_service_health_blocking(std::string service_name, std::string endpoint, bool healthy) {
  return platform::runtime::block_on(
      as_status(update_service_health(std::move(service_name), std::move(endpoint), healthy)));
}

}  // namespace zolk::service_mesh

// The service mesh: its settings, registered endpoints with their health, discovery of the
// healthy ones through a short-lived cache, and the periodic checks registration starts.
// Covered by tests/native/service_mesh/mesh_test.cpp and tests/python/test_service_mesh.py.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "gateway/circuit_breaker.h"
#include "gateway/load_balancer.h"
#include "service_mesh/discovery.h"
#include "service_mesh/health_check/health_check.h"
#include "service_mesh/shared_table.h"
#include "service_mesh/traffic_management/traffic_manager.h"

namespace zolk::service_mesh {

using WallTime = std::chrono::system_clock::time_point;
// Reads the wall clock; tests give the mesh one they move by hand.
using WallClock = std::function<WallTime()>;

// A plain record, copied wherever it is passed. There is no default configuration.
struct ServiceMeshConfig {
  std::chrono::nanoseconds health_check_interval{0};  // positive: the period of every check
  gateway::CircuitBreakerConfig circuit_breaker_config;
  bool enable_service_discovery = false;
  bool enable_health_check = false;
  bool enable_traffic_management = false;
  gateway::LoadBalancingStrategy load_balancer_strategy = 0;
};

enum class EndpointHealth : uint8_t { Healthy, Unhealthy, Unknown };

struct ServiceEndpoint {
  std::string service_name;
  std::string endpoint;  // exactly as registered
  WallTime last_health_check;
  std::map<std::string, std::string> metadata;
  uint32_t weight = 0;
  EndpointHealth health_status = EndpointHealth::Unknown;
};

// Shared by everything that holds it; calls may come from several loops at once.
// Service names and endpoint texts compare byte for byte. Endpoints are never removed.
class ServiceMesh {
 public:
  static constexpr std::chrono::seconds kDiscoveryCacheTtl{30};

  // `config.health_check_interval` must be positive (the Python constructor refuses 0).
  explicit ServiceMesh(ServiceMeshConfig config, WallClock clock = [] { return std::chrono::system_clock::now(); });

  // Appends the endpoint to its service, health Unknown. While health checking is on, it
  // also starts the endpoint's periodic check as a task of the blocking call running on
  // this thread, so it ends with that call.
  boost::asio::awaitable<void> register_service(std::string service_name, std::string endpoint, uint32_t weight,
                                                std::map<std::string, std::string> metadata = {});

  // The service's Healthy endpoints in registration order. A successful answer is kept and
  // given again for 30 s of wall-clock time, whatever changes meanwhile. ServiceMesh errors:
  // discovery switched off, an unknown service, or no healthy endpoint (then nothing is cached).
  boost::asio::awaitable<Result<std::vector<ServiceEndpoint>>> discover_service(std::string service_name);

  // Marks the first endpoint of the service with this exact text; no match changes nothing.
  boost::asio::awaitable<void> update_service_health(std::string service_name, std::string endpoint, bool healthy);

  // The three operations as blocking calls, each on a loop made for the call on the calling
  // thread; the checks registration started end with it. Each fails with the refusal of
  // platform/runtime/loop.h when a loop already runs on this thread.
  Status register_service_blocking(std::string service_name, std::string endpoint, uint32_t weight);
  Result<std::vector<ServiceEndpoint>> discover_service_blocking(std::string service_name);
  Status update_service_health_blocking(std::string service_name, std::string endpoint, bool healthy);

  const ServiceMeshConfig& config() const { return config_; }
  const std::shared_ptr<ServiceDiscovery>& discovery() const { return discovery_; }
  const std::shared_ptr<health_check::HealthChecker>& health_checker() const { return health_checker_; }
  const std::shared_ptr<traffic_management::TrafficManager>& traffic_manager() const { return traffic_manager_; }
  const std::shared_ptr<gateway::CircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
  const std::shared_ptr<gateway::LoadBalancer>& load_balancer() const { return load_balancer_; }

 private:
  struct CacheEntry {
    std::vector<ServiceEndpoint> endpoints;
    WallTime expires_at;
  };

  ServiceMeshConfig config_;
  WallClock clock_;
  std::shared_ptr<ServiceDiscovery> discovery_;
  std::shared_ptr<health_check::HealthChecker> health_checker_;
  std::shared_ptr<traffic_management::TrafficManager> traffic_manager_;
  std::shared_ptr<gateway::CircuitBreaker> circuit_breaker_;
  std::shared_ptr<gateway::LoadBalancer> load_balancer_;
  // Lock order: a discovery holds `services_` while it writes `discovery_cache_`; nothing
  // takes `services_` while holding `discovery_cache_`.
  LockedTable<std::unordered_map<std::string, std::vector<ServiceEndpoint>>> services_;
  LockedTable<std::unordered_map<std::string, CacheEntry>> discovery_cache_;
};

}  // namespace zolk::service_mesh

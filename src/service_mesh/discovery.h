// The service-discovery record the service mesh keeps: its registry of service instances,
// optional etcd settings and the service status. The mesh answers discovery from its own
// table, so nothing yet fills the registry. Covered by
// tests/native/service_mesh/records_test.cpp and tests/python/test_gateway.py.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service_mesh/shared_table.h"

namespace zolk::service_mesh {

enum class ServiceStatus : uint8_t { Starting, Running, Stopping, Stopped, Unhealthy };

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string address;
  uint16_t port = 0;
  std::map<std::string, std::string> metadata;
  ServiceStatus status = ServiceStatus::Starting;
  std::chrono::system_clock::time_point last_heartbeat;
};

// Where an etcd-backed registry would keep its instances.
struct EtcdConfig {
  std::vector<std::string> endpoints;
  std::string key_prefix;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Instances by id and by service name, under the key prefix "/qrn/services".
struct ServiceRegistry {
  static constexpr std::string_view kKeyPrefix = "/qrn/services";

  std::string key_prefix{kKeyPrefix};
  SharedTable<std::unordered_map<std::string, ServiceInstance>> instances =
      make_shared_table<std::unordered_map<std::string, ServiceInstance>>();
  SharedTable<std::unordered_map<std::string, std::vector<ServiceInstance>>> services =
      make_shared_table<std::unordered_map<std::string, std::vector<ServiceInstance>>>();
};

class ServiceDiscovery {
 public:
  // No etcd settings, empty tables and tasks, a 60-second lease; `enabled` as given.
  explicit ServiceDiscovery(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const std::optional<EtcdConfig>& etcd() const { return etcd_; }
  std::chrono::seconds lease_ttl() const { return lease_ttl_; }
  const std::shared_ptr<ServiceRegistry>& registry() const { return registry_; }
  const TaskList& tasks() const { return tasks_; }

 private:
  std::optional<EtcdConfig> etcd_;
  std::chrono::seconds lease_ttl_{60};
  std::shared_ptr<ServiceRegistry> registry_ = std::make_shared<ServiceRegistry>();
  TaskList tasks_ = make_shared_table<std::vector<TaskHandle>>();
  bool enabled_;
};

}  // namespace zolk::service_mesh

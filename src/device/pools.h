// Resource-pool vocabulary: pool settings, the pool manager's map, and the statistics records
// of a resource pool and of a connection pool. Python builds, reads and edits them; nothing in
// the library fills or reads them, and no field constrains another. Covered by
// tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/device.h"

namespace zolk::device {

struct ResourcePoolConfig {
  std::string name = "default_pool";
  DeviceType device_type = DeviceType::CPU;
  uint64_t max_concurrent_allocations = 10;
  uint64_t allocation_timeout_secs = 60;
  uint64_t health_check_interval_secs = 30;
};

// A pool of devices of one kind, known by its settings.
struct ResourcePool {
  ResourcePoolConfig config;
};

// Pools by name; no operation adds one.
struct ResourcePoolManager {
  std::unordered_map<std::string, std::shared_ptr<ResourcePool>> pools;
};

struct ConnectionPoolStatistics {
  uint64_t total_connections = 0;
  uint64_t active_connections = 0;
  uint64_t idle_connections = 0;
  uint64_t unhealthy_connections = 0;
  uint64_t available_slots = 0;
  uint64_t total_successful_operations = 0;
  uint64_t total_failed_operations = 0;
  double average_response_time_ms = 0;
  uint64_t health_check_interval_secs = 0;
  uint64_t last_health_check_secs = 0;  // seconds since the Unix epoch
};

struct ResourcePoolStatistics {
  uint64_t total_devices = 0;
  uint64_t available_devices = 0;
  uint64_t allocated_devices = 0;
  double utilization_rate = 0;
  uint64_t total_compute_units = 0;
  double total_memory_gb = 0;
  double total_storage_gb = 0;
  double total_bandwidth_gbps = 0;
  double average_health_score = 0;
  DeviceType device_type = DeviceType::CPU;
  std::optional<ConnectionPoolStatistics> connection_pool_stats;
  std::unordered_map<DeviceStatus, uint64_t> status_distribution;
  double average_response_time_ms = 0;
  double average_network_latency_ms = 0;
  double average_disk_iops = 0;
  double average_battery_level_percent = 0;
  double average_cpu_usage_percent = 0;
  double average_memory_usage_percent = 0;
  double average_temperature_celsius = 0;
  uint32_t total_error_count = 0;
  double average_throughput = 0;
  double average_uptime_seconds = 0;
};

}  // namespace zolk::device

// Device settings: the control and module settings (the same seven discovery switches and
// limits), the scheduling settings and the record of a device found on the network. Nothing
// in the library acts on them; the control settings have a debug text. Covered by
// tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <string>

namespace zolk::device {

// Which hardware categories discovery would scan, its time-out and a limit per device kind.
struct DiscoverySettings {
  bool enable_cpu_discovery = true;
  bool enable_gpu_discovery = true;
  bool enable_memory_discovery = true;
  bool enable_storage_discovery = true;
  bool enable_network_discovery = true;
  uint64_t discovery_timeout_secs = 30;
  uint64_t max_devices_per_type = 100;
};

struct DeviceControlConfig : DiscoverySettings {
  // "ZOLKDeviceControlConfig { enable_cpu_discovery: true, ..., max_devices_per_type: 100 }"
  std::string debug_text() const;
};

struct DeviceConfig : DiscoverySettings {};

struct DeviceSchedulingConfig {
  uint64_t scheduling_interval_secs = 30;
  uint64_t max_pending_requests = 100;
  uint64_t allocation_timeout_secs = 60;
  bool enable_preemption = true;
  bool enable_load_balancing = true;
};

// A device found on the network; its kind is free text, not a DeviceType.
struct NetworkDeviceInfo {
  std::string id;
  std::string device_type;
  std::string source;
};

}  // namespace zolk::device

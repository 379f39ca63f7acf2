// The discovery engine: a full scan asks the providers category by category, then the
// plugins, falls back to mock devices when nothing was found, records the scan in its
// statistics and remembers every device it returned. Its operations are tasks of the
// caller's event loop. Covered by tests/native/device/discovery_engine_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "device/device.h"
#include "device/discovery/plugins.h"
#include "device/discovery/providers.h"
#include "device/scheduling.h"

namespace zolk::device::discovery {

// The engine's switches; fixed once the engine is made.
struct DeviceDiscoveryConfig {
  bool cpu_enabled = true;
  bool memory_enabled = true;
  bool storage_enabled = true;
  bool network_enabled = true;
  bool gpu_enabled = true;
  bool usb_enabled = true;
  bool plugins_enabled = true;
  bool mock_fallback_enabled = true;
};

struct DiscoveryStats {
  uint64_t last_duration_ms = 0;  // of the latest category step or full scan
  uint64_t total_scans = 0;
  uint64_t successful_scans = 0;
  uint64_t devices_discovered = 0;  // each category step adds its finds, each full scan its total
  double average_scan_ms = 0;
  uint64_t last_categories_succeeded = 0;
  uint64_t last_plugin_successes = 0;  // 1 when the last scan's plugins found anything
};

class DeviceDiscovery {
 public:
  DeviceDiscovery(DeviceDiscoveryConfig config, SystemInfo system_info);

  // Registration, for whoever assembles an engine; discovery itself registers nothing.
  boost::asio::awaitable<void> add_provider(std::shared_ptr<DeviceProvider> provider);
  boost::asio::awaitable<void> register_plugin(std::string name, PluginWrapper plugin);
  boost::asio::awaitable<void> enable_plugin(std::string name);

  // One full scan; never fails.
  boost::asio::awaitable<Result<std::vector<Device>>> discover_all();
  // One category step: the providers' devices; never fails.
  boost::asio::awaitable<Result<std::vector<Device>>> discover_category(DeviceCategory category);
  boost::asio::awaitable<std::vector<Device>> discover_with_plugins();
  boost::asio::awaitable<void> update_stats(uint64_t duration_ms, uint64_t devices_found, uint64_t categories_succeeded,
                                            uint64_t plugin_successes);

  // Copies for callers that report on the engine.
  boost::asio::awaitable<DiscoveryStats> stats() const;
  boost::asio::awaitable<std::unordered_map<std::string, Device>> discovered_devices() const;

 private:
  std::vector<Device> mock_devices() const;

  std::shared_ptr<const DeviceDiscoveryConfig> discovery_config_;
  std::shared_ptr<const SystemInfo> system_info_;
  std::shared_ptr<ProviderRegistry> provider_registry_;
  std::shared_ptr<Shared<PluginRegistry>> plugin_registry_;
  std::shared_ptr<Shared<DiscoveryStats>> scan_stats_;
  std::shared_ptr<Shared<std::unordered_map<std::string, Device>>> discovered_devices_;
};

}  // namespace zolk::device::discovery

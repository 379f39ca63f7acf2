// The full scan, its category steps, the mock fallback and the scan statistics. Covered by
// tests/native/device/discovery_engine_test.cpp.
#include "device/discovery/engine.h"

#include <array>
#include <chrono>
#include <fmt/format.h>

#include "platform/log_facade.h"

namespace zolk::device::discovery {

namespace {

constexpr std::string_view kTarget = "zolk::device::discovery";
// This is 2^30 bytes; for example, a host with 17179869184 bytes of memory shows 16.00 GB in the
// mock names.
constexpr double kBytesPerGigabyte = 1073741824.0;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  // Measured on the steady clock and truncated to whole milliseconds, so changes to the wall clock
  // do not alter scan times.
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct CategoryStep {
  // A pointer to one of the config's bool members, so the scan loop can read each category's
  // switch through `config.*enabled`.
  bool DeviceDiscoveryConfig::*enabled;
  DeviceCategory category;
  const char* failure;  // the warning when the step fails
};

// The order in which a full scan runs its category steps.
constexpr std::array<CategoryStep, 6> kCategorySteps = {{
    {&DeviceDiscoveryConfig::cpu_enabled, DeviceCategory::CPU, "CPU discovery failed: {}"},
    {&DeviceDiscoveryConfig::memory_enabled, DeviceCategory::Memory, "Memory discovery failed: {}"},
    {&DeviceDiscoveryConfig::storage_enabled, DeviceCategory::Storage, "Storage discovery failed: {}"},
    {&DeviceDiscoveryConfig::network_enabled, DeviceCategory::Network, "Network discovery failed: {}"},
    {&DeviceDiscoveryConfig::gpu_enabled, DeviceCategory::GPU, "GPU discovery failed: {}"},
    {&DeviceDiscoveryConfig::usb_enabled, DeviceCategory::USB, "USB discovery failed: {}"},
}};

Device device_with(std::string name, DeviceType type, DeviceCapabilities capabilities) {
  Device d(std::move(name), type);
  d.capabilities = std::move(capabilities);
  return d;
}

}  // namespace

// The config and the system info are copied once and shared read-only; the provider and plugin
// registries, the statistics and the found-device map are each shared behind their own locks.
DeviceDiscovery::DeviceDiscovery(DeviceDiscoveryConfig config, SystemInfo system_info)
    : discovery_config_(std::make_shared<const DeviceDiscoveryConfig>(config)),
      system_info_(std::make_shared<const SystemInfo>(std::move(system_info))),
      provider_registry_(std::make_shared<ProviderRegistry>()),
      plugin_registry_(std::make_shared<Shared<PluginRegistry>>()),
      scan_stats_(std::make_shared<Shared<DiscoveryStats>>()),
      discovered_devices_(std::make_shared<Shared<std::unordered_map<std::string, Device>>>()) {}

boost::asio::awaitable<void> DeviceDiscovery::add_provider(std::shared_ptr<DeviceProvider> provider) {
  auto& providers = *provider_registry_->providers;
  auto hold = co_await providers.lock.write();
  providers.value.push_back(std::move(provider));
}

boost::asio::awaitable<void> DeviceDiscovery::register_plugin(std::string name, PluginWrapper plugin) {
  // The outer registry lock is taken for reading, then the plugin map's lock for writing;
  // enable_plugin and discover_with_plugins take the outer lock in the same read mode.
  auto registry = co_await plugin_registry_->lock.read();
  auto& plugins = *plugin_registry_->value.plugins;
  auto hold = co_await plugins.lock.write();
  plugins.value.insert_or_assign(std::move(name), std::move(plugin));
}

boost::asio::awaitable<void> DeviceDiscovery::enable_plugin(std::string name) {
  auto registry = co_await plugin_registry_->lock.read();
  auto& enabled = *plugin_registry_->value.enabled_plugins;
  auto hold = co_await enabled.lock.write();
  enabled.value.insert(std::move(name));
}

boost::asio::awaitable<Result<std::vector<Device>>> DeviceDiscovery::discover_all() {
  auto start = std::chrono::steady_clock::now();
  const DeviceDiscoveryConfig& config = *discovery_config_;
  std::vector<Device> found;
  uint64_t categories_succeeded = 0;
  uint64_t plugin_successes = 0;

  for (const CategoryStep& step : kCategorySteps) {
    // A disabled category is skipped without a warning and does not count toward
    // categories_succeeded.
    if (!(config.*step.enabled)) continue;
    Result<std::vector<Device>> devices = co_await discover_category(step.category);
    // A failed category is logged and skipped; the devices of the other categories are still
    // collected, and the scan still returns a result.
    if (!devices.ok()) {
      platform::log_event(platform::LogLevel::Warn, kTarget,
                          fmt::format(fmt::runtime(step.failure), devices.error().display()));
      continue;
    }
    for (Device& d : devices.value()) found.push_back(std::move(d));
    ++categories_succeeded;
  }
  if (config.plugins_enabled) {
    std::vector<Device> from_plugins = co_await discover_with_plugins();
    // plugin_successes only records whether any plugin device came back, so it is 0 or 1, never a
    // count of plugins.
    if (!from_plugins.empty()) plugin_successes = 1;
    for (Device& d : from_plugins) found.push_back(std::move(d));
  }
  // The fallback applies only when categories and plugins together found nothing; with CPU, memory
  // and network all disabled, the fallback list is empty too.
  if (config.mock_fallback_enabled && found.empty()) {
    platform::log_event(platform::LogLevel::Info, kTarget, "No devices discovered, using mock fallback");
    found = mock_devices();
  }

  // Statistics are updated before the found devices are stored, and every completed call counts as
  // a successful scan.
  co_await update_stats(elapsed_ms(start), found.size(), categories_succeeded, plugin_successes);
  {
    auto hold = co_await discovered_devices_->lock.write();
    // Keyed by id, so a device found again replaces its earlier copy, and devices from earlier
    // scans stay in the map; fresh mock devices get new ids on each scan.
    for (const Device& d : found) discovered_devices_->value.insert_or_assign(d.id, d);
  }
  co_return found;
}

boost::asio::awaitable<Result<std::vector<Device>>> DeviceDiscovery::discover_category(DeviceCategory category) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Device> found = co_await provider_registry_->discover_devices(category, *system_info_);
  uint64_t duration = elapsed_ms(start);
  {
    // The last_duration_ms written here is overwritten at the end of discover_all by the duration
    // of the whole scan.
    auto hold = co_await scan_stats_->lock.write();
    scan_stats_->value.last_duration_ms = duration;
  }
  {
    auto hold = co_await scan_stats_->lock.write();
    scan_stats_->value.devices_discovered += found.size();
  }
  co_return found;
}

boost::asio::awaitable<std::vector<Device>> DeviceDiscovery::discover_with_plugins() {
  // The plugin scan runs while the registry is held for reading.
  auto hold = co_await plugin_registry_->lock.read();
  co_return co_await plugin_registry_->value.discover_all(*system_info_);
}

boost::asio::awaitable<void> DeviceDiscovery::update_stats(uint64_t duration_ms, uint64_t devices_found,
                                                           uint64_t categories_succeeded, uint64_t plugin_successes) {
  auto hold = co_await scan_stats_->lock.write();
  DiscoveryStats& s = scan_stats_->value;
  ++s.total_scans;
  ++s.successful_scans;
  s.devices_discovered += devices_found;
  s.last_duration_ms = duration_ms;
  double n = double(s.successful_scans);
  // Running mean: with an average of 100 over one scan and a new 40 ms scan, n is 2 and the
  // average becomes (1 × 100 + 40) / 2 = 70; on the first scan n is 1 and the average is that
  // scan's duration.
  s.average_scan_ms = ((n - 1) * s.average_scan_ms + double(duration_ms)) / n;
  s.last_categories_succeeded = categories_succeeded;
  s.last_plugin_successes = plugin_successes;
}

boost::asio::awaitable<DiscoveryStats> DeviceDiscovery::stats() const {
  auto hold = co_await scan_stats_->lock.read();
  // Returns a copy taken under the read lock, so later scans do not change the caller's value.
  co_return scan_stats_->value;
}

boost::asio::awaitable<std::unordered_map<std::string, Device>> DeviceDiscovery::discovered_devices() const {
  auto hold = co_await discovered_devices_->lock.read();
  co_return discovered_devices_->value;
}

// Builds up to three devices, one each for the CPU, memory and network switches that are enabled;
// storage, GPU and USB get no mock device.
std::vector<Device> DeviceDiscovery::mock_devices() const {
  const DeviceDiscoveryConfig& config = *discovery_config_;
  const SystemInfo& host = *system_info_;
  double memory_gb = double(host.total_memory_bytes) / kBytesPerGigabyte;
  std::vector<Device> mocks;
  if (config.cpu_enabled) {
    DeviceCapabilities c;
    // The CPU mock reports the host's core count as compute units and the host's total memory as
    // its memory.
    c.compute_units = host.cpu_cores;
    c.memory_gb = memory_gb;
    mocks.push_back(device_with(fmt::format("Mock CPU ({} cores)", host.cpu_cores), DeviceType::CPU, c));
  }
  if (config.memory_enabled) {
    DeviceCapabilities c;
    // The memory mock offers zero compute units rather than none, so a requirement of zero compute
    // units still matches it.
    c.compute_units = 0;
    c.memory_gb = memory_gb;
    mocks.push_back(device_with(fmt::format("Mock Memory ({:.2f} GB)", memory_gb), DeviceType::Memory, c));
  }
  if (config.network_enabled) {
    DeviceCapabilities c;
    // Only bandwidth is set, so any requirement on compute units, memory or storage fails against
    // this device.
    c.bandwidth_gbps = 1.0;
    mocks.push_back(device_with("Mock Loopback Interface", DeviceType::Network, c));
  }
  return mocks;
}

}  // namespace zolk::device::discovery

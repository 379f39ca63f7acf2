// What Python cannot reach of the device records: the control settings' debug text (only a
// control module shows it), a filled discovery result's text, the wrap of the error count and
// which operations refresh last_seen.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "device/device.h"
#include "device/discovery_result.h"
#include "device/settings.h"

namespace zolk::device {
namespace {

// The default text lists every field in order. The second case flips one flag and prints the
// uint64_t maximum in full as decimal digits.
TEST(DeviceRecords, ControlSettingsDebugText) {
  EXPECT_EQ(DeviceControlConfig().debug_text(),
            "ZOLKDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
            "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
            "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
  DeviceControlConfig c;
  c.enable_gpu_discovery = false;
  c.max_devices_per_type = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(c.debug_text(),
            "ZOLKDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: false, "
            "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
            "discovery_timeout_secs: 30, max_devices_per_type: 18446744073709551615 }");
}

// The text gives the size of each list rather than its contents. Removed is 0 because
// removed_devices is left empty, and total is the value set above.
TEST(DeviceRecords, DiscoveryResultTextCountsEntries) {
  DiscoveryResult r;
  r.discovered_devices = {Device("a", DeviceType::CPU), Device("b", DeviceType::GPU)};
  r.updated_devices = {Device("c", DeviceType::Memory)};
  r.total_devices = 3;
  EXPECT_EQ(r.text(), "ZOLKDiscoveryResult(discovered: 2, updated: 1, removed: 0, total: 3)");
}

// Incrementing from the uint32_t maximum wraps around to 0 rather than staying at the maximum.
TEST(DeviceRecords, ErrorCountWrapsToZero) {
  Device d("d", DeviceType::CPU);
  d.health_metrics.error_count = std::numeric_limits<uint32_t>::max();
  d.increment_error_count();
  EXPECT_EQ(d.health_metrics.error_count, 0u);
}

TEST(DeviceRecords, OnlyTheReadingAndStatusUpdatesRefreshLastSeen) {
  struct Case {
    const char* what;
    std::function<void(Device&)> change;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"set_status", [](Device& d) { d.set_status(DeviceStatus::Busy); }, true},
      {"update_health_metrics", [](Device& d) { d.update_health_metrics({}); }, true},
      {"increment_error_count", [](Device& d) { d.increment_error_count(); }, true},
      {"update_throughput", [](Device& d) { d.update_throughput(7); }, true},
      {"update_last_seen", [](Device& d) { d.update_last_seen(); }, true},
      {"allocate", [](Device& d) { d.allocate("a"); }, false},
      {"release", [](Device& d) { d.release(); }, false},
      {"add_tag", [](Device& d) { d.add_tag("t"); }, false},
      {"remove_tag", [](Device& d) { d.remove_tag("t"); }, false},
  };
  for (const Case& c : cases) {
    Device d("d", DeviceType::CPU);
    // Each case starts from the same Available device with last_seen pinned one second past the
    // epoch, so a refresh from the real clock is sure to differ from it.
    d.status = DeviceStatus::Available;
    d.last_seen = {1, 0};
    c.change(d);
    // The streamed name tells which case failed.
    EXPECT_EQ(d.last_seen != (UtcTime{1, 0}), c.refreshes) << c.what;
  }
}

}  // namespace
}  // namespace zolk::device

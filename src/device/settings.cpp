// The debug text of the device control settings. Covered by tests/python/test_device.py.
#include <fmt/format.h>

#include "device/settings.h"

namespace zolk::device {

std::string DeviceControlConfig::debug_text() const {
  return fmt::format(
      "ZOLKDeviceControlConfig {{ enable_cpu_discovery: {}, enable_gpu_discovery: {}, enable_memory_discovery: {}, "
      "enable_storage_discovery: {}, enable_network_discovery: {}, discovery_timeout_secs: {}, "
      "max_devices_per_type: {} }}",
      enable_cpu_discovery, enable_gpu_discovery, enable_memory_discovery, enable_storage_discovery,
      enable_network_discovery, discovery_timeout_secs, max_devices_per_type);
}

}  // namespace zolk::device

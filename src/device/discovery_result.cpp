// The text form of a discovery result. Covered by tests/python/test_device.py.
#include "device/discovery_result.h"

#include <fmt/format.h>

namespace zolk::device {

std::string DiscoveryResult::text() const {
  return fmt::format("ZOLKDiscoveryResult(discovered: {}, updated: {}, removed: {}, total: {})",
                     discovered_devices.size(), updated_devices.size(), removed_devices.size(), total_devices);
}

}  // namespace zolk::device

// What one discovery run hands back: the devices it registered and refreshed, the ids it
// removed and how many devices are registered afterwards. The devices are copies that share
// nothing with the registry. Covered by tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"

namespace zolk::device {

struct DiscoveryResult {
  std::vector<Device> discovered_devices;
  std::vector<Device> updated_devices;
  std::vector<std::string> removed_devices;
  uint64_t total_devices = 0;

  // "ZOLKDiscoveryResult(discovered: 2, updated: 1, removed: 0, total: 3)"
  std::string text() const;
};

}  // namespace zolk::device

// Private to the controller's files: the registry's maps and the per-device slots. The
// locking rules are in controller.h.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/controller.h"

namespace zolk::device {

// One registered device behind its own lock. Shared so that a call can keep examining a
// device that another call has just removed from the registry.
struct DeviceSlot {
  explicit DeviceSlot(Device d) : device(std::move(d)) {}
  mutable std::shared_mutex lock;
  Device device;
};

using SlotPtr = std::shared_ptr<DeviceSlot>;

struct DeviceController::State {
  mutable std::shared_mutex maps;
  std::unordered_map<std::string, SlotPtr> devices;
  std::unordered_map<DeviceType, std::vector<std::string>> device_type_index;  // registration order
  std::unordered_map<std::string, std::string> allocations;                     // allocation id -> device id
  std::shared_ptr<discovery::DeviceDiscovery> discovery;

  SlotPtr find(const std::string& device_id) const {
    std::shared_lock hold(maps);
    auto it = devices.find(device_id);
    return it == devices.end() ? nullptr : it->second;
  }

  // The registered slots, taken under the maps lock so that the caller can wait for device
  // locks without holding it.
  std::vector<SlotPtr> all_slots() const {
    std::shared_lock hold(maps);
    std::vector<SlotPtr> slots;
    slots.reserve(devices.size());
    for (const auto& [id, slot] : devices) slots.push_back(slot);
    return slots;
  }
};

}  // namespace zolk::device

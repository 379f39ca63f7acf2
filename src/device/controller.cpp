// The controller's registry: reads, allocation, release and the selection of the best
// suitable device. Health and discovery live in controller_health.cpp and
// controller_discovery.cpp. Covered by tests/native/device/controller_test.cpp and
// tests/python/test_device.py.
#include <cmath>

#include "device/controller.h"
#include "device/controller_state.h"
#include "device/discovery/engine.h"

namespace zolk::device {

namespace {

// Truncation toward zero, saturating: negative amounts and NaN add nothing, huge ones the
// largest 32-bit value.
uint32_t saturated_u32(double value) {
  // Written as !(value > 0) so that NaN also returns 0; a test of value <= 0 would be false for
  // NaN.
  if (!(value > 0)) return 0;
  // This check comes before the cast, because converting a double at or above 2^32 to uint32_t is
  // undefined behaviour.
  if (value >= 4294967295.0) return 4294967295u;
  return uint32_t(value);
}

Error device_not_found(const std::string& device_id) { return Error(ErrorKind::DeviceNotFound, device_id); }

}  // namespace

uint32_t selection_score(const Device& device) {
  const DeviceCapabilities& c = device.capabilities;
  uint32_t score = uint32_t(device.health_score()) * 100;  // unsigned: every sum wraps
  if (c.compute_units) score += uint32_t(*c.compute_units);
  if (c.memory_gb) score += saturated_u32(*c.memory_gb * 10);
  if (c.storage_gb) score += saturated_u32(*c.storage_gb * 5);
  if (c.bandwidth_gbps) score += saturated_u32(*c.bandwidth_gbps * 20);
  return score;
}

// The state lives behind a unique_ptr, so the defaulted moves transfer only that pointer and leave
// the moved-from controller with a null state_.
DeviceController::DeviceController() : state_(std::make_unique<State>()) {}

DeviceController::DeviceController(std::shared_ptr<discovery::DeviceDiscovery> engine) : DeviceController() {
  state_->discovery = std::move(engine);
}

DeviceController::DeviceController(DeviceController&&) noexcept = default;
DeviceController& DeviceController::operator=(DeviceController&&) noexcept = default;
DeviceController::~DeviceController() = default;

// Uses try_to_lock, so a device whose lock another thread holds exclusively at that moment is
// skipped, not waited for. The list can therefore leave out devices that are being allocated or
// released.
std::vector<Device> DeviceController::get_all_devices() const {
  std::shared_lock hold(state_->maps);
  std::vector<Device> out;
  out.reserve(state_->devices.size());
  for (const auto& [id, slot] : state_->devices) {
    std::shared_lock device(slot->lock, std::try_to_lock);
    if (device) out.push_back(slot->device);
  }
  return out;
}

// Index ids with no entry in devices are skipped, and a device whose lock is busy is left out, as
// in get_all_devices.
std::vector<Device> DeviceController::get_devices_by_type(DeviceType type) const {
  std::shared_lock hold(state_->maps);
  std::vector<Device> out;
  auto kind = state_->device_type_index.find(type);
  if (kind == state_->device_type_index.end()) return out;
  for (const std::string& id : kind->second) {
    auto it = state_->devices.find(id);
    if (it == state_->devices.end()) continue;
    std::shared_lock device(it->second->lock, std::try_to_lock);
    if (device) out.push_back(it->second->device);
  }
  return out;
}

size_t DeviceController::device_count() const {
  std::shared_lock hold(state_->maps);
  return state_->devices.size();
}

// Takes the device lock first and the exclusive maps lock second, so availability is checked and
// the device is marked allocated under the same device lock. insert_or_assign points an allocation
// id that is already in use at this device.
Status DeviceController::allocate_device(const std::string& device_id, const std::string& allocation_id) {
  SlotPtr slot = state_->find(device_id);
  if (!slot) return device_not_found(device_id);
  std::unique_lock device(slot->lock);
  if (!slot->device.is_available())
    return Error(ErrorKind::DeviceAllocationFailed, std::vector<std::string>{device_id, "Device not available"});
  std::unique_lock hold(state_->maps);
  // A removal may have taken the device out while this call waited for its lock; an entry
  // for it would then point nowhere.
  auto it = state_->devices.find(device_id);
  if (it == state_->devices.end() || it->second != slot) return device_not_found(device_id);
  slot->device.allocate(allocation_id);
  state_->allocations.insert_or_assign(allocation_id, device_id);
  return {};
}

// Drops the mapping under the maps lock and releases that lock before waiting on the device lock.
// Holding maps while waiting here could deadlock with allocate_device, which holds a device lock
// while it waits for maps.
Status DeviceController::release_device_by_allocation(const std::string& allocation_id) {
  SlotPtr slot;
  {
    std::unique_lock hold(state_->maps);
    auto entry = state_->allocations.find(allocation_id);
    if (entry == state_->allocations.end()) return Error(ErrorKind::AllocationNotFound, allocation_id);
    std::string device_id = std::move(entry->second);
    state_->allocations.erase(entry);
    auto it = state_->devices.find(device_id);
    // If the device has already been removed, its allocation entry is still erased, and the error
    // names the device id.
    if (it == state_->devices.end()) return device_not_found(device_id);
    slot = it->second;
  }
  std::unique_lock device(slot->lock);
  slot->device.release();
  return {};
}

// Only tries each device lock, because blocking on one while holding maps could deadlock with
// allocate_device. A device that is busy at that moment keeps its allocated state, even though its
// allocation entry is cleared.
void DeviceController::release_all_devices() {
  std::unique_lock hold(state_->maps);
  state_->allocations.clear();
  for (const auto& [id, slot] : state_->devices) {
    std::unique_lock device(slot->lock, std::try_to_lock);
    if (device) slot->device.release();
  }
}

// Copies the slot pointers under the shared maps lock, then releases that lock before locking each
// device; the shared_ptrs keep the slots alive if a removal runs meanwhile. Because the comparison
// is strict, ties keep the earliest candidate in index order. The !best test lets a first
// candidate with score 0 win.
std::optional<Device> DeviceController::find_suitable_device(DeviceType type,
                                                             const DeviceCapabilities& requirements) const {
  std::vector<SlotPtr> slots;
  {
    std::shared_lock hold(state_->maps);
    auto kind = state_->device_type_index.find(type);
    if (kind == state_->device_type_index.end()) return std::nullopt;
    for (const std::string& id : kind->second) {
      auto it = state_->devices.find(id);
      if (it != state_->devices.end()) slots.push_back(it->second);
    }
  }
  std::optional<Device> best;
  uint32_t best_score = 0;
  for (const SlotPtr& slot : slots) {
    std::shared_lock device(slot->lock);
    const Device& d = slot->device;
    if (!d.is_available() || !d.capabilities.meets_requirements(requirements)) continue;
    uint32_t score = selection_score(d);
    if (!best || score > best_score) {
      best = d;
      best_score = score;
    }
  }
  return best;
}

// Builds the slot before taking the maps lock, so the exclusive lock covers only the two map
// updates.
void DeviceController::register_device(Device device) {
  std::string id = device.id;
  DeviceType type = device.device_type;
  auto slot = std::make_shared<DeviceSlot>(std::move(device));
  std::unique_lock hold(state_->maps);
  state_->devices.insert_or_assign(id, std::move(slot));
  state_->device_type_index[type].push_back(std::move(id));
}

// Removing the device from devices first makes new lookups fail. Waiting on its lock then lets any
// allocation in progress finish before the index and the allocations are cleaned.
void DeviceController::remove_device(const std::string& device_id) {
  SlotPtr slot;
  {
    std::unique_lock hold(state_->maps);
    auto it = state_->devices.find(device_id);
    if (it == state_->devices.end()) return;
    slot = std::move(it->second);
    state_->devices.erase(it);
  }
  // Device lock before the maps: an allocation that held this device's lock has finished,
  // so its allocation id is visible here.
  std::shared_lock device(slot->lock);
  std::unique_lock hold(state_->maps);
  auto kind = state_->device_type_index.find(slot->device.device_type);
  // std::erase removes every occurrence of the id from that type's list.
  if (kind != state_->device_type_index.end()) std::erase(kind->second, device_id);
  if (const auto& allocation = slot->device.allocation_id) {
    auto entry = state_->allocations.find(*allocation);
    // The id may since have been given to another device: that entry stays.
    if (entry != state_->allocations.end() && entry->second == device_id) state_->allocations.erase(entry);
  }
}

}  // namespace zolk::device

// The device controller: the registry of devices that discovery fills, with allocation,
// release, selection, health readings and reports, and discovery runs. Covered by
// tests/native/device/controller_test.cpp, controller_discovery_test.cpp and
// tests/python/test_device.py.
//
// Locking. Three maps (devices, the index by kind, allocations) sit behind one mutex that
// is held only for short map work; every device sits behind a reader-writer lock of its
// own. Lock order is device first, maps second: nothing waits for a device lock while
// holding the maps, and at most one device lock is held at a time. Every call runs inline
// on the calling thread; waiting for a device lock blocks the caller only for the short
// critical section of another thread's call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "device/device.h"
#include "device/discovery_result.h"
#include "device/settings.h"

namespace zolk::device {

namespace discovery {
class DeviceDiscovery;
}

// 100 times the base score of the device's status plus its capability amounts (compute
// units, memory × 10, storage × 5, bandwidth × 20), every sum wrapping modulo 2^32.
uint32_t selection_score(const Device& device);

// The status a discovery refresh gives a device from its stored readings.
DeviceStatus refreshed_status(const Device& device);

// A random CPU, GPU, Memory, Storage or Network device for discovery to register.
Device mock_device_for_discovery();

// Runs `attempt` up to three times. After a failed first or second attempt it warns
// (target zolk::device::controller) and pauses `pause` before the next; the third failure
// is the result.
Result<DiscoveryResult> run_discovery_attempts(const std::function<Result<DiscoveryResult>()>& attempt,
                                               std::chrono::milliseconds pause);

class DeviceController {
 public:
  // An empty registry without a discovery engine.
  DeviceController();
  // An empty registry whose discovery runs scan with `engine`.
  explicit DeviceController(std::shared_ptr<discovery::DeviceDiscovery> engine);
  DeviceController(DeviceController&&) noexcept;
  DeviceController& operator=(DeviceController&&) noexcept;
  ~DeviceController();

  // Readers that never wait: a device whose lock is held at the moment is left out.
  std::vector<Device> get_all_devices() const;
  std::vector<Device> get_devices_by_type(DeviceType type) const;
  size_t device_count() const;

  // Marks an Available, unallocated device Busy under `allocation_id` (chosen by the caller;
  // an entry under the same id is re-pointed). Fails with DeviceNotFound or
  // DeviceAllocationFailed ("Device not available") and then changes nothing.
  Status allocate_device(const std::string& device_id, const std::string& allocation_id);
  // Frees the device held by `allocation_id`. Fails with AllocationNotFound, or with
  // DeviceNotFound when the device has left the registry (the entry is gone either way).
  Status release_device_by_allocation(const std::string& allocation_id);
  // Drops every allocation entry and frees each device whose lock is free at the moment.
  void release_all_devices();
  // A copy of the highest-scoring Available, unallocated device of `type` that meets
  // `requirements`; on equal scores the earlier registered one. Reserves nothing.
  std::optional<Device> find_suitable_device(DeviceType type, const DeviceCapabilities& requirements) const;

  // Health readings: copies of the stored ones. get_device_health fails with DeviceNotFound.
  Result<DeviceHealthMetrics> get_device_health(const std::string& device_id) const;
  std::unordered_map<std::string, DeviceHealthMetrics> get_all_device_health() const;
  // Gives every device fresh simulated readings and moves its status by the score:
  // below 20 Error, below 50 Maintenance, below 70 Degraded, else unchanged. Returns
  // (id, score) for every device; the score is taken on the status before the pass.
  std::vector<std::pair<std::string, uint8_t>> perform_health_checks();
  // Only answers "Health check task started with interval {} seconds": health checks run
  // when perform_health_checks is called, never in the background.
  std::string start_health_checks(uint64_t interval_secs) const;

  // One discovery run of up to three attempts, pausing 500 ms after a failed one.
  Result<DiscoveryResult> discover_devices();
  // One attempt: refresh statuses, ask for hardware devices, register the new ones, now and
  // then a mock device, and remove the devices not seen for more than 300 seconds.
  Result<DiscoveryResult> perform_device_discovery();
  // The attached engine's scan, or, without one, the system discovery (which finds nothing).
  Result<std::vector<Device>> discover_hardware_devices();
  // Reads and changes nothing: this machine offers no device list to the library.
  Status discover_system_devices(const DeviceControlConfig& config);
  // Takes a device out of the registry with its index entries and, when it still points to
  // this device, its allocation entry.
  void remove_device(const std::string& device_id);

  // Registers `device` as discovery does, even under an id already present. For discovery
  // and for tests that need a registry with known devices.
  void register_device(Device device);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zolk::device

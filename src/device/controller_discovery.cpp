// Controller discovery: the status refresh from stored readings, the hardware scan, the
// merge of new devices, the occasional mock device, the removal of stale devices and the
// retries of a failed run. Covered by tests/native/device/controller_discovery_test.cpp and
// tests/python/test_device.py.
#include <array>
#include <fmt/format.h>
#include <thread>

#include "device/controller.h"
#include "device/controller_state.h"
#include "device/discovery/engine.h"
#include "platform/log_facade.h"
#include "platform/random.h"
#include "platform/runtime/loop.h"

namespace zolk::device {

namespace {

// Each discover_devices run makes at most this many attempts; run_discovery_attempts returns the
// third result whether it succeeded or failed.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{500};
// Compared with one uniform draw per discovery attempt, so a mock device is registered in about
// one attempt in twenty.
constexpr double kMockProbability = 0.05;
// A device is removed only when seconds_since_seen exceeds this, so exactly 300 seconds still
// keeps it; the refresh at the start of each attempt resets last_seen of every device whose lock
// it gets.
constexpr int64_t kStaleAfterSecs = 300;

// Readings above the first pair of limits degrade a device, above the second keep it busy.
// Every comparison is strict, so NaN never counts.
struct Limits {
  double degraded;
  double busy;
};

// Example with CPU usage limits {95, 80}: 96 gives Degraded, 90 gives Busy, and 80 gives no
// verdict, because a reading equal to a limit does not pass it.
std::optional<DeviceStatus> status_by_limits(double reading, Limits limits) {
  if (reading > limits.degraded) return DeviceStatus::Degraded;
  if (reading > limits.busy) return DeviceStatus::Busy;
  return std::nullopt;
}

// The worse of two readings' verdicts: Degraded before Busy.
std::optional<DeviceStatus> worse(std::optional<DeviceStatus> a, std::optional<DeviceStatus> b) {
  if (a == DeviceStatus::Degraded || b == DeviceStatus::Degraded) return DeviceStatus::Degraded;
  // Neither verdict is Degraded here, so the result is Busy when either one is Busy, and empty
  // when both are.
  return a ? a : b;
}

std::optional<DeviceStatus> status_by_readings(DeviceType type, const DeviceHealthMetrics& m) {
  switch (type) {
    case DeviceType::CPU:
      // Example: a CPU at 85 percent usage and 91 degrees gets Busy from usage and Degraded from
      // temperature, merged to Degraded.
      return worse(status_by_limits(m.cpu_usage_percent, {95, 80}), status_by_limits(m.temperature_celsius, {90, 80}));
    case DeviceType::GPU:
      return worse(status_by_limits(m.cpu_usage_percent, {95, 85}), status_by_limits(m.temperature_celsius, {95, 85}));
    case DeviceType::Storage:
      return status_by_limits(m.response_time_ms, {100, 50});
    case DeviceType::Network:
      return status_by_limits(m.network_latency_ms, {200, 100});
    // Memory, Sensor, Actuator and Custom devices are judged only by error_count: six or more
    // errors degrade them.
    default:
      if (m.error_count > 5) return DeviceStatus::Degraded;
      return std::nullopt;
  }
}

}  // namespace

DeviceStatus refreshed_status(const Device& device) {
  if (auto status = status_by_readings(device.device_type, device.health_metrics)) return *status;
  // Without a verdict from the readings, Allocated stays Allocated and every other status, Busy,
  // Error and Maintenance included, becomes Available.
  return device.status == DeviceStatus::Allocated ? DeviceStatus::Allocated : DeviceStatus::Available;
}

Device mock_device_for_discovery() {
  struct MockKind {
    DeviceType type;
    const char* name;
    uint64_t range;  // the number in the name runs from 1 to this
  };
  static constexpr std::array<MockKind, 5> kKinds = {{
      {DeviceType::CPU, "CPU-{}-cores", 32},
      {DeviceType::GPU, "GPU-{}-GB", 24},
      {DeviceType::Memory, "Memory-{}-GB", 64},
      {DeviceType::Storage, "Storage-{}-TB", 10},
      {DeviceType::Network, "Network-{}-Gbps", 100},
  }};
  // One draw picks the kind and a second draw picks the number in the name; for example a draw of
  // 41 for the GPU kind gives 41 % 24 + 1 = 18 and the name GPU-18-GB.
  const MockKind& kind = kKinds[platform::random_u64() % kKinds.size()];
  Device d(fmt::format(fmt::runtime(kind.name), platform::random_u64() % kind.range + 1), kind.type);
  // Whatever the kind, compute units are 100 plus a draw modulo 1000, memory is 1 plus 64 times a
  // unit draw, and the other capabilities stay absent.
  d.capabilities.compute_units = platform::random_u64() % 1000 + 100;
  d.capabilities.memory_gb = platform::random_unit() * 64 + 1;
  return d;
}

Result<DiscoveryResult> run_discovery_attempts(const std::function<Result<DiscoveryResult>()>& attempt,
                                               std::chrono::milliseconds pause) {
  // n counts attempts from 1; a success returns at once, and the third failure returns without a
  // pause or a warning.
  for (int n = 1;; ++n) {
    Result<DiscoveryResult> result = attempt();
    if (result.ok() || n == kAttempts) return result;
    platform::log_event(platform::LogLevel::Warn, "zolk::device::controller",
                        fmt::format("Device discovery attempt {} failed: {}, retrying in {}ms", n,
                                    result.error().display(), pause.count()));
    // The pause blocks the calling thread; with the 500 ms that discover_devices passes, a run
    // that fails three times spends at least one second pausing.
    std::this_thread::sleep_for(pause);
  }
}

Result<DiscoveryResult> DeviceController::discover_devices() {
  return run_discovery_attempts([this] { return perform_device_discovery(); }, kRetryPause);
}

Result<DiscoveryResult> DeviceController::perform_device_discovery() {
  DiscoveryResult result;

  // Refresh: a device busy with another call is left for the next run.
  for (const SlotPtr& slot : state_->all_slots()) {
    // try_to_lock keeps discovery from waiting on a device that another call holds; such a device
    // keeps its old last_seen and status and is left out of updated_devices.
    std::unique_lock device(slot->lock, std::try_to_lock);
    if (!device) continue;
    slot->device.last_seen = UtcTime::now();
    slot->device.status = refreshed_status(slot->device);
    result.updated_devices.push_back(slot->device);
  }

  Result<std::vector<Device>> found = discover_hardware_devices();
  // A failed hardware scan ends the attempt before any registration or removal, but the refresh
  // above has already been applied.
  if (!found.ok()) return std::move(found).error();
  for (Device& d : found.value()) {
    // Because each new device is registered before the next one is checked, a second device with
    // the same id in the same scan is also skipped.
    if (state_->find(d.id)) continue;  // a registered device keeps the values it had
    result.discovered_devices.push_back(d);
    register_device(std::move(d));
  }
  if (platform::random_unit() < kMockProbability) {
    Device mock = mock_device_for_discovery();
    result.discovered_devices.push_back(mock);
    register_device(std::move(mock));
  }

  UtcTime now = UtcTime::now();
  std::vector<std::string> stale;
  for (const SlotPtr& slot : state_->all_slots()) {
    // A shared try-lock: a device held by another call is not judged stale in this attempt,
    // however old its last_seen.
    std::shared_lock device(slot->lock, std::try_to_lock);
    if (device && slot->device.seconds_since_seen(now) > kStaleAfterSecs) stale.push_back(slot->device.id);
  }
  for (std::string& id : stale) {
    remove_device(id);
    result.removed_devices.push_back(std::move(id));
  }
  // Read after the removals, so it counts the registry as this attempt leaves it, with any mock
  // device included.
  result.total_devices = device_count();
  return result;
}

Result<std::vector<Device>> DeviceController::discover_hardware_devices() {
  // Waits on the calling thread for the engine's asynchronous scan and returns its result
  // unchanged.
  if (state_->discovery) return platform::runtime::block_on(state_->discovery->discover_all());
  // Without an engine, a fresh empty controller is asked to discover; its discover_system_devices
  // succeeds without registering anything, so the result is an empty list.
  DeviceController system;
  if (Status s = system.discover_system_devices(DeviceControlConfig{}); !s.ok()) return std::move(s).error();
  return system.get_all_devices();
}

Status DeviceController::discover_system_devices(const DeviceControlConfig&) { return {}; }

}  // namespace zolk::device

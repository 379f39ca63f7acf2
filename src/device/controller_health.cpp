// The controller's health readings and health-check passes. The readings are simulated:
// the library measures no hardware. Covered by tests/native/device/controller_test.cpp and
// tests/python/test_device.py.
#include <fmt/format.h>

#include "device/controller.h"
#include "device/controller_state.h"
#include "platform/random.h"

namespace zolk::device {

namespace {

using platform::random_unit;

// Fresh readings; uptime and the error count continue from the previous ones.
DeviceHealthMetrics simulated_readings(const DeviceHealthMetrics& previous) {
  DeviceHealthMetrics m;
  // Each reading is an independent draw; for example, temperature is 30 plus up to 50 times a unit
  // draw, and response time is up to 150 times one.
  m.cpu_usage_percent = random_unit() * 100;
  m.memory_usage_percent = random_unit() * 100;
  m.temperature_celsius = random_unit() * 50 + 30;
  m.throughput = platform::random_u64() % 1000;
  m.network_latency_ms = random_unit() * 200;
  m.disk_iops = uint64_t(random_unit() * 500);
  m.battery_level_percent = random_unit() * 100;
  m.response_time_ms = random_unit() * 150;
  // Every pass adds 30 seconds of uptime, whatever time actually passed between calls.
  m.uptime_seconds = previous.uptime_seconds + 30;
  // About one pass in a hundred adds an error; nothing in this file resets the count.
  m.error_count = previous.error_count + (random_unit() < 0.01 ? 1 : 0);
  return m;
}

std::optional<DeviceStatus> status_for_score(uint8_t score) {
  // Example: a score of 19 gives Error, 45 Maintenance, and 69 Degraded, while 70 or more keeps
  // the current status.
  if (score < 20) return DeviceStatus::Error;
  if (score < 50) return DeviceStatus::Maintenance;
  if (score < 70) return DeviceStatus::Degraded;
  return std::nullopt;
}

}  // namespace

Result<DeviceHealthMetrics> DeviceController::get_device_health(const std::string& device_id) const {
  SlotPtr slot = state_->find(device_id);
  if (!slot) return Error(ErrorKind::DeviceNotFound, device_id);
  // This call waits for the device lock instead of skipping a device that another call holds.
  std::shared_lock device(slot->lock);
  return slot->device.health_metrics;
}

std::unordered_map<std::string, DeviceHealthMetrics> DeviceController::get_all_device_health() const {
  std::unordered_map<std::string, DeviceHealthMetrics> out;
  for (const SlotPtr& slot : state_->all_slots()) {
    std::shared_lock device(slot->lock);
    out.emplace(slot->device.id, slot->device.health_metrics);
  }
  return out;
}

std::vector<std::pair<std::string, uint8_t>> DeviceController::perform_health_checks() {
  std::vector<std::pair<std::string, uint8_t>> scores;
  for (const SlotPtr& slot : state_->all_slots()) {
    // The exclusive lock waits, so a pass covers every slot that all_slots returned, including a
    // device removed meanwhile, whose score is still reported.
    std::unique_lock device(slot->lock);
    Device& d = slot->device;
    d.update_health_metrics(simulated_readings(d.health_metrics));
    // The score uses the status from before this pass; set_status below replaces the status and
    // refreshes last_seen once more.
    uint8_t score = d.dynamic_health_score(d.health_metrics);
    if (auto status = status_for_score(score)) d.set_status(*status);
    scores.emplace_back(d.id, score);
  }
  return scores;
}

std::string DeviceController::start_health_checks(uint64_t interval_secs) const {
  return fmt::format("Health check task started with interval {} seconds", interval_secs);
}

}  // namespace zolk::device

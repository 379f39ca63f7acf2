// Health scoring: the base score of each status, the dynamic score that subtracts the
// penalties of a set of readings, and the health test. The order of the operations is part
// of the result (all in doubles, truncated once at the end), so keep it.
// Covered by tests/native/device/health_score_test.cpp.
#include <array>

#include "device/device.h"

namespace zolk::device {

uint8_t base_score(DeviceStatus status) {
  // Unknown, Available, Busy, Error, Offline, Maintenance, Degraded, Allocated.
  static constexpr std::array<uint8_t, 8> kScores = {0, 100, 80, 10, 20, 60, 40, 80};
  return kScores[size_t(status)];
}

namespace {

// The penalty only a Storage or a Network device pays: too few disk operations, or too slow
// a network.
double kind_penalty(DeviceType type, const DeviceHealthMetrics& r) {
  if (type == DeviceType::Storage) return r.disk_iops < 100 ? double(100 - r.disk_iops) * 0.3 : 0.0;
  if (type == DeviceType::Network && r.network_latency_ms > 100) return (r.network_latency_ms - 100) * 0.5;
  return 0.0;
}

// Clamped to 0..100 and truncated toward zero; NaN gives 0.
uint8_t clamp_score(double x) {
  if (!(x > 0)) return 0;
  if (x >= 100) return 100;
  return uint8_t(x);
}

}  // namespace

uint8_t dynamic_health_score(DeviceType type, DeviceStatus status, const DeviceHealthMetrics& r) {
  double x = base_score(status);
  x -= r.cpu_usage_percent / 100 * 20;
  x -= r.memory_usage_percent / 100 * 15;
  if (r.temperature_celsius > 80) x -= (r.temperature_celsius - 80) * 2;
  x -= 5 * double(r.error_count);
  x -= kind_penalty(type, r);
  if (r.battery_level_percent < 20) x -= (20 - r.battery_level_percent) * 2;
  if (r.response_time_ms > 50) x -= r.response_time_ms - 50;
  return clamp_score(x);
}

uint8_t Device::dynamic_health_score(const DeviceHealthMetrics& readings) const {
  return device::dynamic_health_score(device_type, status, readings);
}

bool Device::is_healthy(const DeviceHealthMetrics& readings, int64_t timeout_secs, UtcTime now) const {
  if (!is_responsive(timeout_secs, now)) return false;
  return dynamic_health_score(readings) > 50 && status != DeviceStatus::Error && status != DeviceStatus::Offline;
}

}  // namespace zolk::device

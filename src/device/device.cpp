// The device record's own rules: kind names, the requirement match of capabilities,
// allocation and release, tags and the refreshing of last_seen. Scoring lives in
// health_score.cpp. Covered by tests/python/test_device.py.
#include <algorithm>
#include <array>

#include "device/device.h"
#include "platform/random.h"

namespace zolk::device {

std::string_view type_name(DeviceType type) {
  static constexpr std::array<std::string_view, 8> kNames = {"CPU",     "GPU",    "Memory",   "Storage",
                                                             "Network", "Sensor", "Actuator", "Custom"};
  // Indexes by the enum's underlying value, so the array must list names in the order of
  // DeviceType's members.
  return kNames[size_t(type)];
}

namespace {

// The required amount exceeding the offered one fails; a comparison with NaN never does.
bool offers_amount(const std::optional<double>& offered, const std::optional<double>& required) {
  if (!required) return true;
  // Example: 8 GB required passes against 16 offered, fails against 4 offered or an absent amount,
  // and passes when either side is NaN.
  return offered && !(*required > *offered);
}

}  // namespace

bool DeviceCapabilities::meets_requirements(const DeviceCapabilities& required) const {
  // Compute units compare as integers: a requirement of 0 passes against an offer of 0 but not
  // against an absent offer.
  if (required.compute_units && (!compute_units || *compute_units < *required.compute_units)) return false;
  if (!offers_amount(memory_gb, required.memory_gb)) return false;
  if (!offers_amount(storage_gb, required.storage_gb)) return false;
  if (!offers_amount(bandwidth_gbps, required.bandwidth_gbps)) return false;
  for (const auto& [key, value] : required.custom_capabilities) {
    auto it = custom_capabilities.find(key);
    // Every required custom key must be offered with an identical value; extra offered keys are
    // ignored.
    if (it == custom_capabilities.end() || it->second != value) return false;
  }
  return true;
}

// Each constructed device draws a new random id, while copies of a Device keep the id they were
// made from.
Device::Device(std::string name, DeviceType type)
    : id(platform::uuid_v4()), name(std::move(name)), device_type(type), last_seen(UtcTime::now()) {}

void Device::set_status(DeviceStatus s) {
  status = s;
  update_last_seen();
}

void Device::update_health_metrics(const DeviceHealthMetrics& readings) {
  health_metrics = readings;
  update_last_seen();
}

void Device::increment_error_count() {
  ++health_metrics.error_count;  // unsigned: wraps to 0
  update_last_seen();
}

void Device::update_throughput(uint64_t value) {
  health_metrics.throughput = value;
  update_last_seen();
}

void Device::update_last_seen() { last_seen = UtcTime::now(); }

bool Device::allocate(std::string allocation) {
  // Refused for any status but Available or while an allocation is held; the existing
  // allocation_id then stays.
  if (!is_available()) return false;
  allocation_id = std::move(allocation);
  // The status is written directly, so allocating does not refresh last_seen, unlike set_status.
  status = DeviceStatus::Busy;
  return true;
}

void Device::release() {
  allocation_id.reset();
  // Only Busy returns to Available: a device moved to Degraded, Error or Maintenance while
  // allocated keeps that status after release.
  if (status == DeviceStatus::Busy) status = DeviceStatus::Available;
}

void Device::add_tag(std::string tag) {
  if (!has_tag(tag)) tags.push_back(std::move(tag));
}

// std::erase removes every equal entry; because add_tag admits a tag only once, this normally
// removes one.
bool Device::remove_tag(std::string_view tag) { return std::erase(tags, tag) > 0; }

bool Device::has_tag(std::string_view tag) const { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

}  // namespace zolk::device

// The device model: kinds, states and capabilities, health readings, and the device record
// with its allocation, tag and health-scoring rules. Plain values without locks: the
// controller keeps each registered device behind a lock of its own. Covered by
// tests/native/device/health_score_test.cpp and tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device/utc_time.h"

namespace zolk::device {

enum class DeviceType : uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };
enum class DeviceStatus : uint8_t { Unknown, Available, Busy, Error, Offline, Maintenance, Degraded, Allocated };

// The bare member name ("Storage"), the text other messages show for a kind.
std::string_view type_name(DeviceType type);

// What a device offers, or what a request requires. Absent amounts are unknown when offered
// and no requirement when required.
struct DeviceCapabilities {
  std::optional<uint64_t> compute_units;
  std::optional<double> memory_gb;
  std::optional<double> storage_gb;
  std::optional<double> bandwidth_gbps;
  std::unordered_map<std::string, std::string> custom_capabilities;

  // Whether this record offers everything `required` sets: every amount at least the required
  // one, every custom pair with a byte-equal value. A NaN on either side of an amount does not
  // fail the match, but an absent offered amount does.
  bool meets_requirements(const DeviceCapabilities& required) const;
};

// The last readings of a device; all zero in a new record.
struct DeviceHealthMetrics {
  double cpu_usage_percent = 0;
  double memory_usage_percent = 0;
  double temperature_celsius = 0;
  uint64_t throughput = 0;
  double network_latency_ms = 0;
  uint64_t disk_iops = 0;
  double battery_level_percent = 0;
  double response_time_ms = 0;
  uint64_t uptime_seconds = 0;
  uint32_t error_count = 0;
};

// The score a device in `status` starts from: 100 for Available down to 0 for Unknown.
uint8_t base_score(DeviceStatus status);

// The base score of `status` less the penalties of `readings`, clamped to 0..100 and truncated;
// the disk and latency penalties apply to Storage and Network devices only.
uint8_t dynamic_health_score(DeviceType type, DeviceStatus status, const DeviceHealthMetrics& readings);

// One device. The controller and discovery read and write the fields directly; the methods
// are the rules a device applies to itself. Copies keep the id.
struct Device {
  std::string id;
  std::string name;
  DeviceType device_type;
  DeviceStatus status = DeviceStatus::Unknown;
  DeviceCapabilities capabilities;
  std::optional<std::string> location;
  std::optional<std::string> group;
  std::vector<std::string> tags;  // each at most once, in the order added
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::string> allocation_id;  // present exactly while allocated
  DeviceHealthMetrics health_metrics;
  UtcTime last_seen;

  // A fresh version-4 UUID as id, status Unknown, last seen now.
  Device(std::string name, DeviceType type);

  // These refresh last_seen; nothing else of the record does.
  void set_status(DeviceStatus s);
  void update_health_metrics(const DeviceHealthMetrics& readings);
  void increment_error_count();  // wraps to 0 after 2^32 - 1
  void update_throughput(uint64_t value);
  void update_last_seen();

  bool is_available() const { return status == DeviceStatus::Available && !allocation_id; }
  bool is_allocated() const { return allocation_id.has_value(); }
  // An Available device without an allocation takes `allocation` and becomes Busy: true.
  // Anything else is refused with false and nothing changes.
  bool allocate(std::string allocation);
  // Drops the allocation; a Busy device becomes Available, any other status stays.
  void release();

  void add_tag(std::string tag);            // no effect when an equal tag is present
  bool remove_tag(std::string_view tag);    // removes every equal tag; true when one was
  bool has_tag(std::string_view tag) const;

  uint8_t health_score() const { return base_score(status); }
  uint8_t dynamic_health_score(const DeviceHealthMetrics& readings) const;
  // Whole seconds since last_seen at `now`, truncated toward zero (negative when last_seen
  // lies ahead).
  int64_t seconds_since_seen(UtcTime now) const { return whole_seconds_between(last_seen, now); }
  bool is_responsive(int64_t timeout_secs, UtcTime now) const { return seconds_since_seen(now) < timeout_secs; }
  // Responsive, scoring above 50 on `readings`, and neither in Error nor Offline.
  bool is_healthy(const DeviceHealthMetrics& readings, int64_t timeout_secs, UtcTime now) const;
};

}  // namespace zolk::device

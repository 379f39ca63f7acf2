// What a program asks of the device pool and what it was given: resource requests with their
// service class, weights and affinity labels, and timed allocations. Plain values; the only
// logic is the time arithmetic of an allocation. Covered by tests/native/device/utc_time_test.cpp
// and tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/device.h"
#include "device/utc_time.h"

namespace zolk::device {

enum class RequestSlaClass : uint8_t { Critical, High, Medium, Low };

// Relative importance of four dimensions; any float is kept, NaN and negatives included.
struct ResourceWeights {
  double compute_weight = 1.0;
  double memory_weight = 1.0;
  double storage_weight = 1.0;
  double bandwidth_weight = 1.0;

  // "ZOLKResourceWeights(compute: 1, memory: 0.5, storage: 1, bandwidth: 1)"
  std::string text() const;
};

using Labels = std::unordered_map<std::string, std::string>;

struct AffinityRules {
  Labels required_labels;
  Labels preferred_labels;
  Labels forbidden_labels;

  // "ZOLKAffinityRules(required: 0, preferred: 0, forbidden: 0)": the number of labels of each.
  std::string text() const;
};

struct ResourceRequest {
  std::string request_id;
  DeviceType device_type;
  DeviceCapabilities required_capabilities;
  uint8_t priority = 5;
  uint64_t timeout_secs = 60;  // how long an allocation made for the request lasts
  std::optional<RequestSlaClass> sla_class;
  std::optional<ResourceWeights> resource_weights;
  std::optional<AffinityRules> affinity;
  std::optional<AffinityRules> anti_affinity;

  // "ZOLKResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
  std::string text() const;
};

class ResourceAllocation {
 public:
  // An allocation made at `now`, expiring the request's time-out later; nothing when that
  // expiry lies past the end of year 9999.
  static std::optional<ResourceAllocation> make(std::string allocation_id, std::string device_id,
                                                std::string device_name, ResourceRequest request, UtcTime now);

  const std::string& allocation_id() const { return allocation_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  const ResourceRequest& request() const { return request_; }
  UtcTime allocated_at() const { return allocated_at_; }
  UtcTime expires_at() const { return expires_at_; }

  // Expired only strictly after the expiry instant.
  bool is_expired(UtcTime now) const { return now > expires_at_; }
  // Whole seconds left, truncated toward zero; negative once expired.
  int64_t remaining_time(UtcTime now) const { return whole_seconds_between(now, expires_at_); }

  // "ZOLKResourceAllocation(id: a1, device: GPU-8-GB (dev-7), expires: 2026-12-12 17:10:41.5 UTC)"
  std::string text() const;

 private:
  ResourceAllocation(std::string allocation_id, std::string device_id, std::string device_name,
                     ResourceRequest request, UtcTime allocated_at, UtcTime expires_at);

  std::string allocation_id_;
  std::string device_id_;
  std::string device_name_;
  ResourceRequest request_;
  UtcTime allocated_at_;
  UtcTime expires_at_;
};

}  // namespace zolk::device

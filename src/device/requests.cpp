// Text forms of requests, weights and affinity rules, and the timing of allocations.
// Covered by tests/python/test_device.py.
#include "device/requests.h"

#include <fmt/format.h>

#include "platform/float_text.h"

namespace zolk::device {

// Each weight goes through plain_decimal in the fixed order compute, memory, storage and
// bandwidth, so a weight of 0.5 prints as 0.5 beside whole weights printed as 1.
std::string ResourceWeights::text() const {
  using platform::plain_decimal;
  return fmt::format("ZOLKResourceWeights(compute: {}, memory: {}, storage: {}, bandwidth: {})",
                     plain_decimal(compute_weight), plain_decimal(memory_weight), plain_decimal(storage_weight),
                     plain_decimal(bandwidth_weight));
}

std::string AffinityRules::text() const {
  // Only the size of each label map is shown, so two rule sets with equal counts but different
  // labels print the same.
  return fmt::format("ZOLKAffinityRules(required: {}, preferred: {}, forbidden: {})", required_labels.size(),
                     preferred_labels.size(), forbidden_labels.size());
}

std::string ResourceRequest::text() const {
  // The time-out gets an "s" suffix, so the default of 60 prints as "60s".
  return fmt::format("ZOLKResourceRequest(id: {}, type: {}, priority: {}, timeout: {}s)", request_id,
                     type_name(device_type), priority, timeout_secs);
}

// Private, so that the expiry always comes from make.
ResourceAllocation::ResourceAllocation(std::string allocation_id, std::string device_id, std::string device_name,
                                       ResourceRequest request, UtcTime allocated_at, UtcTime expires_at)
    : allocation_id_(std::move(allocation_id)),
      device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      request_(std::move(request)),
      allocated_at_(allocated_at),
      expires_at_(expires_at) {}

std::optional<ResourceAllocation> ResourceAllocation::make(std::string allocation_id, std::string device_id,
                                                           std::string device_name, ResourceRequest request,
                                                           UtcTime now) {
  // The expiry keeps the nanoseconds of `now`: 10.5 s plus a 60 s time-out gives 70.5 s.
  std::optional<UtcTime> expiry = now.plus_seconds(request.timeout_secs);
  // A time-out that overflows past year 9999 yields no allocation rather than a clamped expiry.
  if (!expiry) return std::nullopt;
  return ResourceAllocation(std::move(allocation_id), std::move(device_id), std::move(device_name),
                            std::move(request), now, *expiry);
}

std::string ResourceAllocation::text() const {
  return fmt::format("ZOLKResourceAllocation(id: {}, device: {} ({}), expires: {})", allocation_id_, device_name_,
                     device_id_, expires_at_.display());
}

}  // namespace zolk::device

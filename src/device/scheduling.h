// Scheduling vocabulary: the policies and recommendation kinds, the resource scheduler's
// containers and the device control module with its settings. The library has no scheduling
// algorithm: these are names and containers that nothing fills. Covered by
// tests/python/test_device.py.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/requests.h"
#include "device/settings.h"
#include "platform/runtime/async_rwlock.h"

namespace zolk::device {

enum class SchedulingPolicy : uint8_t { FirstFit, BestFit, WorstFit, RoundRobin, PriorityBased, LoadBalanced };

enum class SchedulingRecommendationType : uint8_t {
  UseDefaultPolicy,
  ContinueCurrentPolicy,
  ConsiderPolicyChange,
  OptimizeForLongRunning,
  OptimizeForShortRunning,
  LoadBalance,
  Prioritize,
};

// A value shared between tasks behind an asynchronous reader-writer lock.
template <class T>
struct Shared {
  platform::runtime::AsyncRwLock lock;
  T value;
};

// The active allocations by id and the allocation history, each shared and locked on its own.
struct ResourceScheduler {
  std::shared_ptr<Shared<std::unordered_map<std::string, ResourceAllocation>>> active_allocations =
      std::make_shared<Shared<std::unordered_map<std::string, ResourceAllocation>>>();
  std::shared_ptr<Shared<std::vector<ResourceAllocation>>> allocation_history =
      std::make_shared<Shared<std::vector<ResourceAllocation>>>();
};

// The control module: its control settings are the one member any operation reads. Nothing
// in the library builds one.
struct DeviceControlModule {
  DeviceControlConfig config;
};

}  // namespace zolk::device

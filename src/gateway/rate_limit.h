// The rate-limit records the gateway holds: settings, per-bucket figures and the limiter with
// its bucket map. They are data: nothing here consumes tokens or counts requests yet.
// Covered by tests/native/gateway/gateway_test.cpp and tests/python/test_gateway.py.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/runtime/async_rwlock.h"

namespace zolk::gateway {

struct RateLimitConfig {
  uint32_t requests_per_second = 10;
  uint32_t burst_size = 20;
  uint64_t window_seconds = 60;
};

// The figures of one bucket, as Python builds them for reporting.
struct RateLimitStats {
  uint64_t current_tokens = 0;
  uint64_t total_requests = 0;
};

// One key's token bucket.
struct RateLimitBucket {
  uint64_t tokens = 0;
  uint64_t total_requests = 0;
};

// Always held through a shared pointer; the bucket map starts (and so far stays) empty.
class RateLimiter {
 public:
  explicit RateLimiter(RateLimitConfig config) : config_(config) {}

  const RateLimitConfig& config() const { return config_; }

 private:
  RateLimitConfig config_;
  platform::runtime::AsyncRwLock buckets_lock_;
  std::unordered_map<std::string, std::shared_ptr<RateLimitBucket>> buckets_;
};

}  // namespace zolk::gateway

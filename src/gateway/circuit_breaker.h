// The circuit-breaker records: its state, settings, shared statistics and reporting figures,
// and the breaker itself. A breaker is made Closed and nothing moves it yet: the records are
// data the gateway and the service mesh hold. Covered by tests/native/gateway/gateway_test.cpp
// and tests/python/test_gateway.py.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/async_rwlock.h"

namespace zolk::gateway {

enum class CircuitBreakerState : uint8_t { Closed, Open, HalfOpen };

struct CircuitBreakerConfig {
  uint32_t failure_threshold = 5;
  uint32_t success_threshold = 3;
  uint64_t timeout_seconds = 60;
  uint64_t monitoring_period_seconds = 30;
};

// Shared by every holder of one breaker. The state, the last failure and the window start
// each sit behind their own lock, so one can be replaced while another is read; the
// counters are atomics outside the locks.
struct CircuitBreakerStats {
  using Instant = std::chrono::steady_clock::time_point;

  platform::runtime::AsyncRwLock state_lock;
  CircuitBreakerState state = CircuitBreakerState::Closed;
  std::atomic<uint64_t> failure_count{0};
  std::atomic<uint64_t> success_count{0};
  platform::runtime::AsyncRwLock last_failure_lock;
  std::optional<Instant> last_failure;
  platform::runtime::AsyncRwLock window_start_lock;
  Instant window_start = std::chrono::steady_clock::now();
  std::atomic<uint64_t> consecutive_failures{0};
  std::atomic<uint64_t> consecutive_successes{0};
};

// A snapshot of one breaker's figures for reporting. The state is free text.
struct CircuitBreakerMetrics {
  std::string state;
  uint64_t failure_count = 0;
  uint64_t success_count = 0;
  uint64_t consecutive_failures = 0;
  uint64_t consecutive_successes = 0;
};

// Held through a shared pointer by the gateway and the service mesh. Copies share one
// statistics record and keep their own settings.
class CircuitBreaker {
 public:
  // A Closed breaker with counters at zero, no last failure and its window starting now.
  explicit CircuitBreaker(CircuitBreakerConfig config)
      : stats_(std::make_shared<CircuitBreakerStats>()), config_(config) {}

  const CircuitBreakerConfig& config() const { return config_; }
  const std::shared_ptr<CircuitBreakerStats>& stats() const { return stats_; }

 private:
  std::shared_ptr<CircuitBreakerStats> stats_;
  CircuitBreakerConfig config_;
};

}  // namespace zolk::gateway

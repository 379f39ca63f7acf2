// The pool record: its own copy of the settings and the counters it reports. Connection
// management (taking and returning connections) is not part of this library, so the
// counters stay at 0; the record keeps what that would start from: the permit count and
// the two connection lifetimes. Covered by tests/python/test_database.py.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "database/settings.h"

namespace zolk::database {

class DatabasePool {
 public:
  // Copies `config`; later changes to the caller's settings do not reach the pool.
  explicit DatabasePool(const DatabaseConfig& config);

  const DatabaseConfig& config() const { return config_; }
  uint32_t permits() const { return permits_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  std::chrono::seconds max_lifetime() const { return max_lifetime_; }

  // "Pool status - Active: 0, Idle: 0, Total: 0, Queries: 0, Errors: 0". Each counter is
  // read once with an atomic load; no lock, so the five reads are independent.
  std::string status() const;

 private:
  // Shared between copies of the record, as the connections that would update them are.
  struct Counters {
    std::atomic<uint64_t> active{0}, idle{0}, total{0}, queries{0}, errors{0};
  };

  DatabaseConfig config_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  uint32_t permits_;
  std::chrono::seconds idle_timeout_;
  std::chrono::seconds max_lifetime_;
};

}  // namespace zolk::database

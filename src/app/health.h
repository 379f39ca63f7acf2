// Health value classes: the four health states and the rule that merges them, the outcome
// of checking one component, the settings of a periodic check, and a report gathering
// outcomes by component name. Plain values: the library runs no checks with them.
// Covered by tests/python/test_health.py.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolk::app {

enum class HealthStatus : uint8_t { Healthy, Degraded, Unhealthy, Unknown };

std::string_view health_status_name(HealthStatus s);        // "Healthy"
std::string_view health_status_lower_name(HealthStatus s);  // "healthy"

// Worst first: Unhealthy, Degraded, Unknown, Healthy; nothing at all merges to Unknown.
HealthStatus merge_statuses(const std::vector<HealthStatus>& statuses);

struct HealthCheckResult {
  std::string name;
  HealthStatus status = HealthStatus::Unknown;
  std::optional<std::string> message;

  std::string text() const;   // "api: degraded"
  std::string debug() const;  // ZOLKHealthCheckResult { name: "api", status: Degraded }
};

struct HealthCheckConfig {
  uint64_t check_interval_secs = 30;
  uint64_t timeout_secs = 5;
  uint32_t failure_threshold = 3;
  uint32_t success_threshold = 2;
  bool enabled = true;

  std::string debug() const;
};

class HealthReport {
 public:
  // Adds one outcome: it counts towards its status and the total, and replaces any earlier
  // outcome of the same name in the overall status.
  void add(const HealthCheckResult& result);
  static HealthReport from_results(const std::vector<HealthCheckResult>& results);

  HealthStatus overall_status() const { return overall_; }
  uint64_t total_components() const { return total_; }
  uint64_t count(HealthStatus s) const { return counts_[static_cast<size_t>(s)]; }

  std::string text() const;
  std::string debug() const;

 private:
  std::map<std::string, HealthCheckResult> results_;
  uint64_t total_ = 0;
  uint64_t counts_[4] = {0, 0, 0, 0};  // every result added
  uint64_t stored_[4] = {0, 0, 0, 0};  // the results kept, one per name
  HealthStatus overall_ = HealthStatus::Unknown;
};

}  // namespace zolk::app

// Health states, their merge rule, and the report's bookkeeping.
#include "app/health.h"

#include "core/error.h"

namespace zolk::app {
namespace {

// Both tables are indexed by the enum's value, so their order must stay Healthy, Degraded,
// Unhealthy, Unknown as in HealthStatus.
constexpr std::string_view kNames[] = {"Healthy", "Degraded", "Unhealthy", "Unknown"};
constexpr std::string_view kLowerNames[] = {"healthy", "degraded", "unhealthy", "unknown"};

// Rank by severity; Unknown (3) sits between Degraded and Healthy.
int severity(HealthStatus s) {
  // Higher is worse: Unhealthy 3, Degraded 2, Unknown 1, Healthy 0, which differs from the enum's
  // own order.
  switch (s) {
    case HealthStatus::Unhealthy: return 3;
    case HealthStatus::Degraded: return 2;
    case HealthStatus::Unknown: return 1;
    case HealthStatus::Healthy: break;
  }
  return 0;
}

}  // namespace

std::string_view health_status_name(HealthStatus s) { return kNames[static_cast<size_t>(s)]; }
std::string_view health_status_lower_name(HealthStatus s) { return kLowerNames[static_cast<size_t>(s)]; }

HealthStatus merge_statuses(const std::vector<HealthStatus>& statuses) {
  // A non-empty list starts from Healthy, so {Healthy, Unknown} merges to Unknown and {Degraded,
  // Unknown} to Degraded; the strict comparison keeps the first of equally severe entries.
  if (statuses.empty()) return HealthStatus::Unknown;
  HealthStatus worst = HealthStatus::Healthy;
  for (HealthStatus s : statuses)
    if (severity(s) > severity(worst)) worst = s;
  return worst;
}

std::string HealthCheckResult::text() const { return name + ": " + std::string(health_status_lower_name(status)); }

std::string HealthCheckResult::debug() const {
  return "ZOLKHealthCheckResult { name: " + debug_quote(name) + ", status: " + std::string(health_status_name(status)) +
         " }";
}

std::string HealthCheckConfig::debug() const {
  return "ZOLKHealthCheckConfig { check_interval: " + std::to_string(check_interval_secs) +
         ", timeout: " + std::to_string(timeout_secs) + ", failure_threshold: " + std::to_string(failure_threshold) +
         ", success_threshold: " + std::to_string(success_threshold) +
         ", enabled: " + (enabled ? "true" : "false") + " }";
}

// counts_ and total_ grow on every call, duplicates included, while stored_ tracks only the latest
// outcome per name: adding api Unhealthy then api Healthy gives counts Unhealthy 1 and Healthy 1,
// total 2, but stored Healthy 1 only, so overall is Healthy.
void HealthReport::add(const HealthCheckResult& result) {
  ++counts_[static_cast<size_t>(result.status)];
  ++total_;
  auto [it, inserted] = results_.try_emplace(result.name, result);
  if (!inserted) {
    --stored_[static_cast<size_t>(it->second.status)];
    it->second = result;
  }
  ++stored_[static_cast<size_t>(result.status)];
  // The merge of the stored statuses, from their counts: the worst one present.
  for (HealthStatus s :
       {HealthStatus::Unhealthy, HealthStatus::Degraded, HealthStatus::Unknown, HealthStatus::Healthy}) {
    // The scan goes worst first, so the first nonzero count is the merge; after any add at least
    // one is nonzero, and a report with nothing added stays Unknown.
    if (stored_[static_cast<size_t>(s)]) {
      overall_ = s;
      break;
    }
  }
}

HealthReport HealthReport::from_results(const std::vector<HealthCheckResult>& results) {
  HealthReport report;
  for (const HealthCheckResult& r : results) report.add(r);
  return report;
}

// The figures come from counts_, so superseded outcomes of a repeated name still show here
// although the overall status ignores them.
std::string HealthReport::text() const {
  return "ZOLKHealthReport: " + std::string(health_status_lower_name(overall_)) + " (" +
         std::to_string(count(HealthStatus::Healthy)) + "/" + std::to_string(total_) + " healthy, " +
         std::to_string(count(HealthStatus::Degraded)) + " degraded, " +
         std::to_string(count(HealthStatus::Unhealthy)) + " unhealthy, " +
         std::to_string(count(HealthStatus::Unknown)) + " unknown)";
}

std::string HealthReport::debug() const {
  return "ZOLKHealthReport { overall_status: " + std::string(health_status_name(overall_)) +
         ", total_components: " + std::to_string(total_) + " }";
}

}  // namespace zolk::app

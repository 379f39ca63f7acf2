// The metrics registry: named metrics, each with a sliding window of samples and a running
// total, read as counts, names, totals and a Prometheus-style text export.
//
// Filling a registry is native only: `register_metric` adds a metric and `Metric::record`
// and `Metric::increment` feed it. Python sees the reading side.
// Locks: the registry's map, and per metric its window and its total, each a guarded lock.
// Order: the registry lock before any metric lock, and at most one metric lock at a time.
// Covered by tests/native/observability/metrics_test.cpp and tests/python/test_metrics.py.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/lock.h"

namespace zolk::observability {

enum class MetricType : uint8_t { Counter, Gauge, Histogram, Summary };

// The word on the export's type line: "counter", "gauge", "histogram", "summary".
std::string_view metric_type_word(MetricType type);

using Labels = std::vector<std::pair<std::string, std::string>>;

struct MetricSample {
  double value = 0;
  Labels labels;
  uint64_t timestamp = 0;  // microseconds since the Unix epoch; decides the sample's bucket
};

struct SlidingWindowStats {
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0, mean = 0;
  double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// The samples of one metric: closed buckets, oldest first, then the bucket being filled.
struct SlidingWindow {
  std::deque<std::vector<MetricSample>> closed;
  std::vector<MetricSample> current;

  // Statistics over every sample held; all zero when there is none. Values sort ascending
  // (a NaN compares equal to everything, so where it lands is unspecified); percentiles
  // interpolate linearly between the two nearest ranks.
  SlidingWindowStats stats() const;
};

struct MetricConfig {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  // Upper bounds and quantiles a caller may keep with the metric; the export reads neither.
  std::vector<double> buckets{};
  std::vector<double> quantiles{};
  // How long closed buckets stay after their newest sample, and how much time one bucket
  // covers (0: the current bucket is never closed).
  uint64_t window_size_secs = 300;
  uint64_t bucket_size_secs = 10;
};

class Metric {
 public:
  explicit Metric(MetricConfig config) : config_(std::move(config)) {}
  const MetricConfig& config() const { return config_; }

  // Adds one observation taken at `now` (microseconds since the epoch) and counts it in the
  // total. The current bucket is closed first once it covers a whole bucket size, and
  // closed buckets whose newest sample is older than the window are dropped.
  Status record(double value, Labels labels, uint64_t now);
  Status record(double value, Labels labels = {});
  // Counts `by` into the total without a sample (counters that need no window).
  Status increment(uint64_t by = 1);

  // Reads under the metric's own locks; the context texts name the operation for the
  // lock error. Zero statistics or a zero total when the lock cannot be taken.
  SlidingWindowStats stats(std::string_view context = "sliding window stats") const;
  uint64_t total(std::string_view context = "total count") const;

  GuardedLock<SlidingWindow>& window() { return window_; }
  GuardedLock<uint64_t>& total_lock() { return total_; }

 private:
  MetricConfig config_;
  GuardedLock<SlidingWindow> window_;
  GuardedLock<uint64_t> total_;
};

// A shared handle: copies share one map of metrics.
class MetricsRegistry {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<Metric>>;

  MetricsRegistry() : metrics_(std::make_shared<GuardedLock<Map>>()) {}

  // Adds a metric under its configured name. A name already taken is an InvalidInput
  // error: the metric registered first stays.
  Result<std::shared_ptr<Metric>> register_metric(MetricConfig config);
  std::shared_ptr<Metric> find(std::string_view name) const;

  // The reading side. A lock that cannot be taken gives 0, an empty list, nothing, or the
  // export's error line; the lock error itself is dropped.
  size_t metric_count() const;
  std::vector<std::string> metric_names() const;        // the map's order, no sorting
  std::optional<double> metric_value(std::string_view name) const;  // the total, any type
  std::string export_prometheus() const;

  // Whether two handles share one map.
  bool same_as(const MetricsRegistry& other) const { return metrics_ == other.metrics_; }

 private:
  std::shared_ptr<GuardedLock<Map>> metrics_;
};

}  // namespace zolk::observability

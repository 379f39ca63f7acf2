// Metrics, their sliding windows and statistics, and the registry's reading side. The text
// export is in prometheus_export.cpp.
#include "observability/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace zolk::observability {

std::string_view metric_type_word(MetricType type) {
  static constexpr std::string_view kWords[] = {"counter", "gauge", "histogram", "summary"};
  // Indexes by the enum's value, so the word order must follow MetricType's declaration order:
  // Counter, Gauge, Histogram, Summary.
  return kWords[static_cast<size_t>(type)];
}

SlidingWindowStats SlidingWindow::stats() const {
  std::vector<double> v;
  size_t n = current.size();
  for (const auto& bucket : closed) n += bucket.size();
  // Counting first lets an empty window return all-zero statistics before front() and back() are
  // touched, and lets the vector be sized once.
  if (n == 0) return {};
  v.reserve(n);
  for (const auto& bucket : closed)
    for (const MetricSample& s : bucket) v.push_back(s.value);
  for (const MetricSample& s : current) v.push_back(s.value);

  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
  SlidingWindowStats st;
  st.count = n;
  for (double x : v) st.sum += x;
  st.min = v.front();
  st.max = v.back();
  st.mean = st.sum / double(n);
  // The rank is p = (n - 1) * q. For example, n = 5 and q = 0.9 give p = 3.6, so the result is 0.4
  // * v[3] + 0.6 * v[4]; with one sample p is 0 and v[0] comes back.
  auto percentile = [&](double q) {
    double p = double(n - 1) * q;
    double lo = std::floor(p), hi = std::ceil(p);
    if (lo == hi) return v[size_t(lo)];
    double f = p - lo;
    return f * v[size_t(hi)] + (1 - f) * v[size_t(lo)];
  };
  st.p50 = percentile(0.5);
  st.p90 = percentile(0.9);
  st.p95 = percentile(0.95);
  st.p99 = percentile(0.99);
  return st;
}

namespace {

// Seconds to microseconds, saturating: a huge setting means "never", not a wrapped value.
uint64_t secs_to_us(uint64_t secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return secs > kMax / 1'000'000 ? kMax : secs * 1'000'000;
}

}  // namespace

Status Metric::record(double value, Labels labels, uint64_t now) {
  {
    auto w = window_.write_safe("sliding window record");
    if (!w) return Error::from_lock(w.error());
    // A bucket size of 0 becomes 0 here, which skips the close step below.
    const uint64_t bucket_us = secs_to_us(config_.bucket_size_secs);
    const uint64_t window_us = secs_to_us(config_.window_size_secs);
    // Subtracting min(now, timestamp) gives 0 instead of a wrapped difference when a sample is
    // stamped after now. For example, with 10-second buckets, a current bucket begun at 5,000,000
    // microseconds is closed by a record at 15,000,000.
    if (bucket_us && !w->current.empty() && now - std::min(now, w->current.front().timestamp) >= bucket_us)
      w->closed.push_back(std::exchange(w->current, {}));
    // Each closed bucket ages by its newest sample and leaves only when that sample is strictly
    // older than the window; the loop stops at the first bucket still inside it.
    while (!w->closed.empty() && now - std::min(now, w->closed.front().back().timestamp) > window_us)
      w->closed.pop_front();
    w->current.push_back(MetricSample{value, std::move(labels), now});
  }
  // The window lock was released at the end of the block above, before the total lock is taken, so
  // only one metric lock is held at a time.
  return increment(1);
}

Status Metric::record(double value, Labels labels) { return record(value, std::move(labels), platform::unix_micros()); }

Status Metric::increment(uint64_t by) {
  auto t = total_.write_safe("total count increment");
  if (!t) return Error::from_lock(t.error());
  *t += by;
  return {};
}

SlidingWindowStats Metric::stats(std::string_view context) const {
  auto w = window_.read_safe(context);
  return w ? w->stats() : SlidingWindowStats{};
}

uint64_t Metric::total(std::string_view context) const {
  auto t = total_.read_safe(context);
  return t ? *t : 0;
}

Result<std::shared_ptr<Metric>> MetricsRegistry::register_metric(MetricConfig config) {
  auto map = metrics_->write_safe("metrics registry for register");
  if (!map) return Error::from_lock(map.error());
  // The name is copied because config is moved into the Metric below.
  std::string name = config.name;
  if (map->contains(name)) return Error(ErrorKind::InvalidInput, "metric already registered: " + name);
  auto metric = std::make_shared<Metric>(std::move(config));
  map->emplace(std::move(name), metric);
  return metric;
}

std::shared_ptr<Metric> MetricsRegistry::find(std::string_view name) const {
  auto map = metrics_->read_safe("metrics registry");
  if (!map) return nullptr;
  // The map is keyed by std::string, so the view is copied for the lookup.
  auto it = map->find(std::string(name));
  return it == map->end() ? nullptr : it->second;
}

size_t MetricsRegistry::metric_count() const {
  auto map = metrics_->read_safe("metrics registry for count");
  return map ? map->size() : 0;
}

std::vector<std::string> MetricsRegistry::metric_names() const {
  auto map = metrics_->read_safe("metrics registry for names");
  std::vector<std::string> names;
  if (!map) return names;
  names.reserve(map->size());
  for (const auto& [name, metric] : *map) names.push_back(name);
  return names;
}

std::optional<double> MetricsRegistry::metric_value(std::string_view name) const {
  // The registry lock is released before the total is read: only the metric is needed.
  std::shared_ptr<Metric> metric = find(name);
  if (!metric) return std::nullopt;
  // A total lock that cannot be taken reads as 0 here, not as nothing.
  return double(metric->total("total count value"));
}

}  // namespace zolk::observability

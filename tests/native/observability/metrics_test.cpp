// The registry filled through its native interface: the text export against
// tests/data/metrics_export.txt (which tests/python/test_metrics.py parses with
// prometheus_client), the window's buckets, and the fallbacks of unusable locks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "observability/metrics.h"

namespace zolk::observability {
namespace {

constexpr uint64_t kSecond = 1'000'000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The export of a registry holding one metric filled by `fill`: one metric per registry
// keeps the text's order fixed, since a registry's order is its map's.
std::string export_of(MetricType type, const std::string& name, const std::string& help,
                      const std::function<void(Metric&)>& fill) {
  MetricsRegistry registry;
  auto metric = registry.register_metric(MetricConfig{name, help, type});
  EXPECT_TRUE(metric.ok());
  fill(*metric.value());
  return registry.export_prometheus();
}

void record_all(Metric& m, std::initializer_list<double> values) {
  for (double v : values) ASSERT_TRUE(m.record(v).ok());
}

TEST(MetricsExport, MatchesTheReferenceText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::string text;
  text += export_of(MetricType::Histogram, "latency", "Request latency in milliseconds",
                    [](Metric& m) { record_all(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); });
  text += export_of(MetricType::Histogram, "pair", "Two samples recorded as 3 then 1",
                    [](Metric& m) { record_all(m, {3, 1}); });
  text += export_of(MetricType::Histogram, "single", "One sample", [](Metric& m) { record_all(m, {5}); });
  text += export_of(MetricType::Histogram, "idle", "No samples yet", [](Metric&) {});
  text += export_of(MetricType::Histogram, "spread", "Samples in two closed buckets and the current one",
                    [](Metric& m) {
                      // Buckets of 10 s: [1] and [2] are closed by the later samples, [3, 4] is current.
                      for (auto [v, at] : {std::pair{1.0, 0ull}, {2.0, 10ull}, {3.0, 20ull}, {4.0, 25ull}})
                        ASSERT_TRUE(m.record(v, {}, 1000 * kSecond + at * kSecond).ok());
                      auto w = m.window().read_safe("test");
                      ASSERT_EQ(w->closed.size(), 2u);
                      ASSERT_EQ(w->current.size(), 2u);
                    });
  text += export_of(MetricType::Gauge, "queue_depth", "", [](Metric&) {});
  text += export_of(MetricType::Summary, "request_size", "Bytes per request", [](Metric&) {});
  text += export_of(MetricType::Counter, "requests", "Requests served; the window is ignored", [](Metric& m) {
    ASSERT_TRUE(m.increment(40).ok());
    record_all(m, {1000, 2000});  // two more observations counted in the total
  });
  auto samples = [](std::vector<double> values) {
    return [values](Metric& m) {
      for (double v : values) ASSERT_TRUE(m.record(v).ok());
    };
  };
  text += export_of(MetricType::Gauge, "temperature", "Mean of the window", samples({20, 23}));
  text += export_of(MetricType::Gauge, "tiny", "No exponent for small values", samples({1e-7}));
  text += export_of(MetricType::Gauge, "huge", "No exponent for large values", samples({1.25e21}));
  text += export_of(MetricType::Gauge, "broken", "A NaN sample", samples({nan}));
  text += export_of(MetricType::Summary, "overflow", "An infinite sample", samples({inf}));
  EXPECT_EQ(text, read_file(std::string(ZOLK_TEST_DATA_DIR) + "/metrics_export.txt"));
}

TEST(MetricsRegistry, ReadingSide) {
  MetricsRegistry registry;
  EXPECT_EQ(registry.metric_count(), 0u);
  EXPECT_TRUE(registry.metric_names().empty());
  EXPECT_EQ(registry.metric_value("anything"), std::nullopt);
  EXPECT_EQ(registry.export_prometheus(), "");

  auto gauge = registry.register_metric(MetricConfig{"load", "Load", MetricType::Gauge});
  auto counter = registry.register_metric(MetricConfig{"hits", "Hits", MetricType::Counter});
  ASSERT_TRUE(gauge.ok() && counter.ok());
  ASSERT_TRUE(gauge.value()->record(7.5).ok());
  ASSERT_TRUE(gauge.value()->record(8.5).ok());
  ASSERT_TRUE(counter.value()->increment(3).ok());

  MetricsRegistry copy = registry;  // shares the map
  EXPECT_EQ(copy.metric_count(), 2u);
  auto names = copy.metric_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hits", "load"}));
  EXPECT_EQ(copy.metric_value("load"), 2.0);  // the total, not the mean
  EXPECT_EQ(copy.metric_value("hits"), 3.0);

  auto again = registry.register_metric(MetricConfig{"load", "Other", MetricType::Counter});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Invalid input: metric already registered: load");
  EXPECT_EQ(registry.find("load")->config().help, "Load");
}

TEST(SlidingWindow, DropsBucketsThatLeftTheWindow) {
  Metric m(MetricConfig{"w", "", MetricType::Histogram, {}, {}, /*window*/ 30, /*bucket*/ 10});
  const uint64_t t0 = 5000 * kSecond;
  for (uint64_t s : {0, 10, 20, 30, 40}) ASSERT_TRUE(m.record(double(s), {}, t0 + s * kSecond).ok());
  // At 40 s the buckets holding 0 s (40 s old) are gone; 10 s is exactly 30 s old and stays.
  SlidingWindowStats st = m.stats();
  EXPECT_EQ(st.count, 4u);
  EXPECT_EQ(st.min, 10.0);
  EXPECT_EQ(m.total(), 5u);  // the total counts every observation ever made
}

TEST(SlidingWindow, UnusableLocksGiveZeroFigures) {
  MetricsRegistry registry;
  auto metric = registry.register_metric(MetricConfig{"h", "Help", MetricType::Histogram}).value();
  auto counter = registry.register_metric(MetricConfig{"c", "Help", MetricType::Counter}).value();
  ASSERT_TRUE(metric->record(4).ok());
  ASSERT_TRUE(counter->increment(9).ok());
  // A writer that fails while holding a lock poisons it for good.
  auto poison = [](auto& lock) {
    try {
      auto guard = lock.write_safe("test");
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock.is_poisoned());
  };
  poison(metric->window());
  poison(counter->total_lock());
  EXPECT_EQ(metric->stats().count, 0u);
  EXPECT_EQ(registry.metric_value("c"), 0.0);
  EXPECT_FALSE(metric->record(1).ok());
  std::string text = registry.export_prometheus();
  EXPECT_NE(text.find("h_count 0\nh_sum 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nc 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolk::observability

// Base and dynamic health scores over a table of readings, with both sides of every penalty
// band, and the responsiveness and health tests against a fixed clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "device/device.h"

namespace zolk::device {
namespace {

using T = DeviceType;
using S = DeviceStatus;

// Readings that cost nothing on any kind but Storage: a full battery, everything else zero.
DeviceHealthMetrics calm() {
  DeviceHealthMetrics r;
  r.battery_level_percent = 100;
  return r;
}

// Starts from calm readings and applies one change, so each case differs from calm only in the
// fields it sets.
template <class F>
DeviceHealthMetrics calm_with(F change) {
  DeviceHealthMetrics r = calm();
  change(r);
  return r;
}

// These are the starting points that the penalties are subtracted from.
TEST(HealthScore, BaseScoreOfEveryStatus) {
  const std::vector<std::pair<S, int>> cases = {{S::Unknown, 0},  {S::Available, 100},  {S::Busy, 80},
                                                {S::Error, 10},   {S::Offline, 20},     {S::Maintenance, 60},
                                                {S::Degraded, 40}, {S::Allocated, 80}};
  for (auto [status, score] : cases) EXPECT_EQ(base_score(status), score) << int(status);
}

// One row: readings scored as a given kind and status, with the expected whole score and a label
// for failures.
struct Case {
  const char* what;
  T type;
  S status;
  DeviceHealthMetrics readings;
  int score;
};

// The score is the status base minus penalties, clamped to 0..100 and truncated. An empty battery
// is 20 below the limit at two points a percent, which costs 40. On Storage, zero disk operations
// are 100 missing at 0.3 each, which costs 30 more, leaving 30.
TEST(HealthScore, DynamicScoreOverReadings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"calm readings keep the base", T::CPU, S::Available, calm(), 100},
      {"calm readings on each status", T::GPU, S::Degraded, calm(), 40},
      {"all zero: the empty battery costs 40", T::CPU, S::Available, {}, 60},
      {"all zero on Storage: 30 more for no disk operations", T::Storage, S::Available, {}, 30},
      {"all zero on Network", T::Network, S::Available, {}, 60},
      {"a new device scores 0", T::CPU, S::Unknown, {}, 0},
      {"processor and memory, truncated from 92.55", T::CPU, S::Available,
       calm_with([](auto& r) { r.cpu_usage_percent = 12.5; r.memory_usage_percent = 33; r.battery_level_percent = 80; }),
       92},
      {"the mixed Network example", T::Network, S::Available,
       calm_with([](auto& r) {
         // Here the latency is 50 ms past 100 and costs 25, and the temperature is 5 past 80 and
         // costs 10; the other terms bring the total down to 34.
         r.cpu_usage_percent = 50; r.memory_usage_percent = 40; r.temperature_celsius = 85; r.error_count = 1;
         r.network_latency_ms = 150; r.battery_level_percent = 50; r.response_time_ms = 60;
       }),
       34},
      // Temperature: strictly above 80, two points a degree.
      {"temperature 80", T::CPU, S::Available, calm_with([](auto& r) { r.temperature_celsius = 80; }), 100},
      {"temperature 80.5", T::CPU, S::Available, calm_with([](auto& r) { r.temperature_celsius = 80.5; }), 99},
      {"temperature 81", T::CPU, S::Available, calm_with([](auto& r) { r.temperature_celsius = 81; }), 98},
      // Battery: strictly below 20, two points a percent.
      {"battery 20", T::CPU, S::Available, calm_with([](auto& r) { r.battery_level_percent = 20; }), 100},
      {"battery 19", T::CPU, S::Available, calm_with([](auto& r) { r.battery_level_percent = 19; }), 98},
      // Response time: strictly above 50, a point a millisecond.
      {"response 50", T::CPU, S::Available, calm_with([](auto& r) { r.response_time_ms = 50; }), 100},
      {"response 51", T::CPU, S::Available, calm_with([](auto& r) { r.response_time_ms = 51; }), 99},
      // Disk operations: Storage only, strictly below 100, 0.3 a missing operation.
      {"disk 100 on Storage", T::Storage, S::Available, calm_with([](auto& r) { r.disk_iops = 100; }), 100},
      {"disk 99 on Storage", T::Storage, S::Available, calm_with([](auto& r) { r.disk_iops = 99; }), 99},
      {"disk 96 on Storage", T::Storage, S::Available, calm_with([](auto& r) { r.disk_iops = 96; }), 98},
      {"no disk operations on a CPU", T::CPU, S::Available, calm(), 100},
      {"latency does not count on Storage", T::Storage, S::Available,
       calm_with([](auto& r) { r.disk_iops = 500; r.network_latency_ms = 1000; }), 100},
      // Latency: Network only, strictly above 100, half a point a millisecond.
      {"latency 100 on Network", T::Network, S::Available, calm_with([](auto& r) { r.network_latency_ms = 100; }), 100},
      {"latency 102 on Network", T::Network, S::Available, calm_with([](auto& r) { r.network_latency_ms = 102; }), 99},
      {"latency on a GPU", T::GPU, S::Available, calm_with([](auto& r) { r.network_latency_ms = 1000; }), 100},
      // Errors: five points each, as a float, so the largest count cannot wrap.
      {"three errors", T::CPU, S::Busy, calm_with([](auto& r) { r.error_count = 3; }), 65},
      {"the largest error count", T::CPU, S::Available,
       calm_with([](auto& r) { r.error_count = std::numeric_limits<uint32_t>::max(); }), 0},
      // The clamp and the truncation at both ends.
      {"50.9 truncates to 50", T::CPU, S::Available, calm_with([](auto& r) { r.response_time_ms = 99.1; }), 50},
      {"51 stays 51", T::CPU, S::Available, calm_with([](auto& r) { r.response_time_ms = 99; }), 51},
      {"negative usage cannot lift past 100", T::CPU, S::Available,
       calm_with([](auto& r) { r.cpu_usage_percent = -100; }), 100},
      {"a huge penalty clamps to 0", T::CPU, S::Available, calm_with([](auto& r) { r.response_time_ms = 1e300; }), 0},
      {"NaN gives 0", T::CPU, S::Available, calm_with([nan](auto& r) { r.cpu_usage_percent = nan; }), 0},
      {"infinite usage gives 0", T::CPU, S::Available, calm_with([](auto& r) { r.memory_usage_percent = INFINITY; }), 0},
  };
  // The label is printed with any failing row.
  for (const Case& c : cases) EXPECT_EQ(dynamic_health_score(c.type, c.status, c.readings), c.score) << c.what;
}

TEST(HealthScore, ThroughputAndUptimePlayNoPart) {
  DeviceHealthMetrics r = calm_with([](auto& m) {
    m.throughput = std::numeric_limits<uint64_t>::max();
    m.uptime_seconds = std::numeric_limits<uint64_t>::max();
  });
  // Even the largest throughput and uptime leave the calm score at 100.
  EXPECT_EQ(dynamic_health_score(T::CPU, S::Available, r), 100);
}

Device device_seen_at(T type, S status, UtcTime seen) {
  Device d("d", type);
  d.status = status;
  d.last_seen = seen;
  return d;
}

TEST(HealthScore, ResponsivenessCountsWholeSecondsSinceLastSeen) {
  const UtcTime seen{1'000, 0};
  Device d = device_seen_at(T::CPU, S::Available, seen);
  EXPECT_TRUE(d.is_responsive(60, {1'059, 999'999'999}));  // 59.9 s count as 59
  EXPECT_FALSE(d.is_responsive(60, {1'060, 0}));
  // Zero elapsed seconds is not below a limit of 0, so the check is strict.
  EXPECT_FALSE(d.is_responsive(0, seen));
  EXPECT_TRUE(d.is_responsive(0, {999, 0}));  // seen a second ahead: -1 < 0
  // No elapsed time is below the smallest int64 limit.
  EXPECT_FALSE(d.is_responsive(std::numeric_limits<int64_t>::min(), seen));
}

TEST(HealthScore, HealthyNeedsResponsivenessAndAScoreAbove50) {
  const UtcTime seen{1'000, 0};
  const UtcTime now{1'010, 0};
  DeviceHealthMetrics zero;
  EXPECT_TRUE(device_seen_at(T::CPU, S::Available, seen).is_healthy(zero, 60, now));       // 60
  EXPECT_FALSE(device_seen_at(T::Storage, S::Available, seen).is_healthy(zero, 60, now));  // 30
  EXPECT_FALSE(device_seen_at(T::CPU, S::Available, seen).is_healthy(zero, 10, now));      // not responsive
  // Response 99 costs 49 and leaves 51, while 99.1 leaves 50.9, truncated to 50, which is not
  // above 50.
  DeviceHealthMetrics at51 = calm_with([](auto& r) { r.response_time_ms = 99; });
  DeviceHealthMetrics at50 = calm_with([](auto& r) { r.response_time_ms = 99.1; });
  EXPECT_TRUE(device_seen_at(T::CPU, S::Available, seen).is_healthy(at51, 60, now));
  EXPECT_FALSE(device_seen_at(T::CPU, S::Available, seen).is_healthy(at50, 60, now));
  // Error's base of 10 and Offline's 20 stay at or under 50 even with calm readings, while
  // Maintenance starts at 60.
  EXPECT_FALSE(device_seen_at(T::CPU, S::Error, seen).is_healthy(calm(), 60, now));
  EXPECT_FALSE(device_seen_at(T::CPU, S::Offline, seen).is_healthy(calm(), 60, now));
  EXPECT_TRUE(device_seen_at(T::CPU, S::Maintenance, seen).is_healthy(calm(), 60, now));  // 60
}

}  // namespace
}  // namespace zolk::device

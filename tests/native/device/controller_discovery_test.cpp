// Controller discovery: the status refresh rule, merging what an attached engine finds,
// stale removal, the mock devices and the retries of a failed run.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "device/controller.h"
#include "device/engine_support.h"

namespace zolk::test {
namespace {

// Builds a device of the given kind with a set status and readings, for refreshed_status to judge.
Device with_readings(DeviceType type, DeviceStatus status, DeviceHealthMetrics m) {
  Device d("d", type);
  d.status = status;
  d.health_metrics = m;
  return d;
}

// Only processor usage and temperature are set; every other reading keeps its default.
DeviceHealthMetrics cpu_and_temperature(double cpu, double temperature) {
  DeviceHealthMetrics m;
  m.cpu_usage_percent = cpu;
  m.temperature_celsius = temperature;
  return m;
}

// Rows come in pairs on either side of a limit. CPU usage 95 gives Busy but 95.5 gives Degraded,
// and 5 errors keep a device Available but 6 degrade it. NaN compares false against every limit,
// so it crosses none and the status stays.
TEST(RefreshedStatus, ByKindAndStrictLimits) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  using S = DeviceStatus;
  using T = DeviceType;
  DeviceHealthMetrics latency_150, response_101, errors_5, errors_6;
  latency_150.network_latency_ms = 150;
  response_101.response_time_ms = 101;
  errors_5.error_count = 5;
  errors_6.error_count = 6;
  // Each row holds the device kind, its status before the refresh, its readings and the status
  // expected after.
  struct Case {
    T type;
    S status;
    DeviceHealthMetrics readings;
    S expected;
  } cases[] = {
      {T::CPU, S::Available, cpu_and_temperature(95, 85), S::Busy},
      {T::CPU, S::Available, cpu_and_temperature(95.5, 85), S::Degraded},
      {T::CPU, S::Busy, cpu_and_temperature(80, 80), S::Available},
      {T::CPU, S::Available, cpu_and_temperature(10, 90.5), S::Degraded},
      {T::CPU, S::Available, cpu_and_temperature(kNaN, kNaN), S::Available},
      {T::GPU, S::Unknown, cpu_and_temperature(90, 10), S::Busy},
      {T::GPU, S::Unknown, cpu_and_temperature(10, 95.1), S::Degraded},
      {T::Storage, S::Error, response_101, S::Degraded},
      {T::Network, S::Available, latency_150, S::Busy},
      {T::Network, S::Available, response_101, S::Available},  // a Network device ignores response times
      {T::Memory, S::Busy, errors_5, S::Available},
      {T::Sensor, S::Available, errors_6, S::Degraded},
      {T::Memory, S::Allocated, errors_5, S::Allocated},
      {T::CPU, S::Allocated, cpu_and_temperature(96, 0), S::Degraded},
  };
  // On failure the message shows the kind and the raw status number, so the failing row can be
  // found.
  for (const Case& c : cases)
    EXPECT_EQ(refreshed_status(with_readings(c.type, c.status, c.readings)), c.expected)
        << type_name(c.type) << " " << int(c.status);
}

TEST(ControllerDiscovery, RefreshesRegisteredDevicesAndKeepsAllocations) {
  DeviceController c;
  Device allocated = with_readings(DeviceType::Memory, DeviceStatus::Allocated, {});
  allocated.allocation_id = "kept";
  allocated.last_seen.seconds -= 3600;  // refreshed before the stale check, so not removed
  Device hot = with_readings(DeviceType::CPU, DeviceStatus::Available, cpu_and_temperature(99, 50));
  c.register_device(allocated);
  c.register_device(hot);

  // With no engine attached, the run refreshes the two registered devices; at most one device is
  // discovered, and that is the occasional mock.
  DiscoveryResult r = c.perform_device_discovery().value();
  ASSERT_EQ(r.updated_devices.size(), 2u);
  EXPECT_LE(r.discovered_devices.size(), 1u);
  EXPECT_TRUE(r.removed_devices.empty());
  EXPECT_EQ(r.total_devices, c.device_count());
  for (const Device& d : c.get_all_devices()) {
    if (d.id == allocated.id) {
      EXPECT_EQ(d.status, DeviceStatus::Allocated);
      EXPECT_EQ(d.allocation_id, "kept");
      // The refresh moved last_seen from an hour back to the present, and 5 s leaves room for a
      // slow run.
      EXPECT_LT(whole_seconds_between(d.last_seen, UtcTime::now()), 5);
    } else if (d.id == hot.id) {
      // CPU usage 99 is past the 95.5 row above, so the refresh turns Available into Degraded.
      EXPECT_EQ(d.status, DeviceStatus::Degraded);
    }  // else the occasional mock device, registered after the refresh
  }
}

TEST(ControllerDiscovery, MergesEngineFindsOnceAndRemovesStaleOnes) {
  auto engine = std::make_shared<DeviceDiscovery>(DeviceDiscoveryConfig{}, SystemInfo{});
  Device fresh = named("fresh");
  Device stale = named("stale");
  // At 301 s old this device is past the 300 s limit, so it counts as stale.
  stale.last_seen.seconds -= 301;
  Device borderline = named("borderline");
  borderline.last_seen.seconds -= 300;  // exactly 300 s is not stale
  run(engine->add_provider(std::make_shared<FakeProvider>(
      "p", std::vector<DeviceCategory>{DeviceCategory::CPU}, std::vector<Device>{fresh, stale, borderline})));
  // The controller merges what the attached engine reports into its own registry.
  DeviceController c(engine);

  DiscoveryResult first = c.perform_device_discovery().value();
  std::set<std::string> discovered;
  for (const Device& d : first.discovered_devices) discovered.insert(d.name);
  EXPECT_TRUE(discovered.count("fresh") && discovered.count("stale") && discovered.count("borderline"));
  // Stale is both discovered and removed in the same run, so the stale check runs after the merge.
  EXPECT_EQ(first.removed_devices, std::vector<std::string>{stale.id});
  EXPECT_EQ(first.total_devices, c.device_count());
  std::multiset<std::string> registered;  // leaving out the occasional mock device
  for (const Device& d : c.get_devices_by_type(DeviceType::CPU))
    if (d.name.find('-') == std::string::npos) registered.insert(d.name);
  EXPECT_EQ(registered, (std::multiset<std::string>{"borderline", "fresh"}));

  // The same ids again: fresh and borderline are known and stay as registered; stale is
  // registered anew and removed again.
  DiscoveryResult second = c.perform_device_discovery().value();
  for (const Device& d : second.discovered_devices) EXPECT_TRUE(d.id != fresh.id && d.id != borderline.id);
  EXPECT_EQ(second.removed_devices, std::vector<std::string>{stale.id});
  // The second run refreshes every device that the first run left registered.
  EXPECT_EQ(second.updated_devices.size(), first.total_devices);
}

TEST(ControllerDiscovery, MockDevicesCoverEveryKindWithinTheirRanges) {
  const std::regex name(R"((CPU|GPU|Memory|Storage|Network)-(\d+)-(cores|GB|TB|Gbps))");
  // Each kind's name prefix, with the largest number its name may carry; names are checked against
  // 1 to that number.
  const std::map<DeviceType, std::pair<std::string, int>> kinds = {
      {DeviceType::CPU, {"CPU", 32}},       {DeviceType::GPU, {"GPU", 24}},         {DeviceType::Memory, {"Memory", 64}},
      {DeviceType::Storage, {"Storage", 10}}, {DeviceType::Network, {"Network", 100}},
  };
  std::set<DeviceType> seen;
  // With 500 draws, each of the five kinds is all but certain to show up.
  for (int i = 0; i < 500; ++i) {
    Device d = mock_device_for_discovery();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(d.name, m, name)) << d.name;
    auto [prefix, top] = kinds.at(d.device_type);
    EXPECT_EQ(m[1].str(), prefix);
    int n = std::stoi(m[2].str());
    EXPECT_TRUE(n >= 1 && n <= top) << d.name;
    // Mock devices get compute units from 100 to 1099 and memory from 1 to under 65 GB; storage
    // and bandwidth are never set.
    EXPECT_TRUE(*d.capabilities.compute_units >= 100 && *d.capabilities.compute_units <= 1099);
    EXPECT_TRUE(*d.capabilities.memory_gb >= 1 && *d.capabilities.memory_gb < 65);
    EXPECT_FALSE(d.capabilities.storage_gb || d.capabilities.bandwidth_gbps);
    EXPECT_EQ(d.status, DeviceStatus::Unknown);
    seen.insert(d.device_type);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(ControllerDiscovery, RetriesWarnThenGiveUpWithTheLastError) {
  LogCapture log;
  int attempts = 0;
  auto failing_twice = [&]() -> Result<DiscoveryResult> {
    // Fails on attempts 1 and 2 and succeeds on the third.
    if (++attempts < 3) return Error::other("bus " + std::to_string(attempts));
    return DiscoveryResult{};
  };
  // Each failure that is followed by another attempt logs one warning with the attempt number, the
  // error and the delay.
  EXPECT_TRUE(run_discovery_attempts(failing_twice, std::chrono::milliseconds(1)).ok());
  EXPECT_EQ(logged(log), (std::vector<std::string>{
                             "WARN zolk::device::controller: Device discovery attempt 1 failed: bus 1, retrying in 1ms",
                             "WARN zolk::device::controller: Device discovery attempt 2 failed: bus 2, retrying in 1ms"}));

  attempts = 0;
  auto always_failing = [&]() -> Result<DiscoveryResult> { return Error::other("bus " + std::to_string(++attempts)); };
  Result<DiscoveryResult> r = run_discovery_attempts(always_failing, std::chrono::milliseconds(1));
  ASSERT_FALSE(r.ok());
  // After three failures the result carries the last error, not the first.
  EXPECT_EQ(r.error().display(), "bus 3");
  EXPECT_EQ(attempts, 3);
  // There are two warnings from each run; the third failure is returned instead of logged.
  EXPECT_EQ(logged(log).size(), 4u);  // no warning after the last attempt
}

}  // namespace
}  // namespace zolk::test

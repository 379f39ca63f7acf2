// The controller's registry: selection scores and choice, allocation and release with their
// errors, removal keeping other devices' allocations, health passes, and many threads
// allocating and releasing on one controller.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "device/controller.h"

namespace zolk::device {
namespace {

// Builds a registered-style device with a chosen kind, status and capabilities; the defaults give
// an Available device.
Device device_of(DeviceType type, DeviceStatus status = DeviceStatus::Available, DeviceCapabilities caps = {}) {
  Device d("d", type);
  d.status = status;
  d.capabilities = std::move(caps);
  return d;
}

// Capabilities from four optional values; any left empty stays unset.
DeviceCapabilities caps(std::optional<uint64_t> cu, std::optional<double> mem = {}, std::optional<double> storage = {},
                        std::optional<double> bandwidth = {}) {
  DeviceCapabilities c;
  c.compute_units = cu;
  c.memory_gb = mem;
  c.storage_gb = storage;
  c.bandwidth_gbps = bandwidth;
  return c;
}

// Returns a copy of the device with the given id, and throws when it is absent so that a test
// fails loudly.
Device by_id(const std::vector<Device>& devices, const std::string& id) {
  for (const Device& d : devices)
    if (d.id == id) return d;
  throw std::out_of_range(id);
}

TEST(SelectionScore, AddsCapabilitiesWithWrappingAndSaturation) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    DeviceCapabilities caps;
    // The score is a uint32_t: a base of 10000 plus each capability term, with the sum wrapping
    // modulo 2^32. For example, 10000 + 4294967295 gives 9999, and compute units of 2^32 + 5 keep
    // only the 5.
    uint32_t score;
  } cases[] = {
      {caps(8), 10008},
      {caps({}, 16.5, {}, 1.25), 10190},
      {caps({}, {}, 2.5), 10012},                        // 12.5 truncated
      {caps((uint64_t(1) << 32) + 5), 10005},            // low 32 bits only
      {caps({}, -3), 10000},                             // negative products add nothing
      {caps({}, kNaN, kNaN, kNaN), 10000},
      {caps({}, 1e12), 9999},                            // saturates at 2^32 - 1, then the sum wraps
      {caps(4294967295u, 0.05, 0.1, 0.03), 9999},        // each product truncated to 0
  };
  for (const Case& c : cases) EXPECT_EQ(selection_score(device_of(DeviceType::CPU, DeviceStatus::Available, c.caps)), c.score);
}

TEST(Selection, BestSuitableAvailableDeviceEarlierOnTies) {
  DeviceController c;
  // An empty registry yields no device rather than an error.
  EXPECT_FALSE(c.find_suitable_device(DeviceType::CPU, {}));
  std::vector<std::string> ids;
  auto add = [&](Device d) {
    ids.push_back(d.id);
    c.register_device(std::move(d));
  };
  add(device_of(DeviceType::CPU, DeviceStatus::Available, caps(8, 4)));
  add(device_of(DeviceType::CPU, DeviceStatus::Available, caps(12)));          // ties with the first
  add(device_of(DeviceType::CPU, DeviceStatus::Busy, caps(900, 64)));
  add(device_of(DeviceType::CPU, DeviceStatus::Degraded, caps(900, 64)));
  add(device_of(DeviceType::CPU, DeviceStatus::Available, caps(2, 1)));        // fails the memory requirement
  add(device_of(DeviceType::GPU, DeviceStatus::Available, caps(5000)));        // another kind

  // The two top scores tie and the earlier registered device wins; the Busy and Degraded devices
  // are passed over despite their higher scores.
  EXPECT_EQ(c.find_suitable_device(DeviceType::CPU, {})->id, ids[0]);
  // Requiring 2 GB of memory drops the second device, which has none, but keeps the first, which
  // has 4.
  EXPECT_EQ(c.find_suitable_device(DeviceType::CPU, caps({}, 2))->id, ids[0]);
  ASSERT_TRUE(c.allocate_device(ids[0], "a").ok());
  // Once allocated, the first device is no longer Available, so its tie partner is chosen.
  EXPECT_EQ(c.find_suitable_device(DeviceType::CPU, {})->id, ids[1]);
  EXPECT_FALSE(c.find_suitable_device(DeviceType::CPU, caps({}, 2)));         // only the allocated one had memory
  EXPECT_FALSE(c.find_suitable_device(DeviceType::Storage, {}));
}

TEST(Allocation, ErrorsChangeNothing) {
  DeviceController c;
  Device busy = device_of(DeviceType::Memory, DeviceStatus::Busy);
  Device ready = device_of(DeviceType::Memory);
  c.register_device(busy);
  c.register_device(ready);

  Status missing = c.allocate_device("nope", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Device not found: nope");
  Status refused = c.allocate_device(busy.id, "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Device allocation failed for " + busy.id + ": Device not available");
  // Both allocations under "a" failed, and a failed allocation records no entry, so there is
  // nothing to release.
  EXPECT_EQ(c.release_device_by_allocation("a").error().display(), "Allocation not found: a");

  ASSERT_TRUE(c.allocate_device(ready.id, "a").ok());
  // A held device cannot be taken again; the first holder, "a", stays in place.
  EXPECT_EQ(c.allocate_device(ready.id, "b").error().kind(), ErrorKind::DeviceAllocationFailed);
  // Allocation marks the device Busy and records the id, while the failed attempts left the Busy
  // device without one.
  Device held = by_id(c.get_all_devices(), ready.id);
  EXPECT_EQ(held.allocation_id, "a");
  EXPECT_EQ(held.status, DeviceStatus::Busy);
  EXPECT_EQ(by_id(c.get_all_devices(), busy.id).allocation_id, std::nullopt);
}

TEST(Allocation, ReleaseAllClearsEntriesAndFreesBusyDevices) {
  DeviceController c;
  Device allocated = device_of(DeviceType::CPU);
  Device busy_without_allocation = device_of(DeviceType::CPU, DeviceStatus::Busy);
  Device degraded = device_of(DeviceType::CPU, DeviceStatus::Degraded);
  for (const Device& d : {allocated, busy_without_allocation, degraded}) c.register_device(d);
  ASSERT_TRUE(c.allocate_device(allocated.id, "a").ok());
  // Frees every Busy device, whether it was allocated or not, and drops every allocation entry; a
  // Degraded device keeps its status.
  c.release_all_devices();
  std::vector<Device> all = c.get_all_devices();
  EXPECT_EQ(by_id(all, allocated.id).status, DeviceStatus::Available);
  EXPECT_EQ(by_id(all, allocated.id).allocation_id, std::nullopt);
  EXPECT_EQ(by_id(all, busy_without_allocation.id).status, DeviceStatus::Available);
  EXPECT_EQ(by_id(all, degraded.id).status, DeviceStatus::Degraded);
  // The entry for "a" went with the release.
  EXPECT_EQ(c.release_device_by_allocation("a").error().kind(), ErrorKind::AllocationNotFound);
}

// An allocation id reused for a second device points to that device; removing the first
// device must not take the second one's entry with it, or its release would be lost.
TEST(Removal, KeepsTheAllocationEntryOfAnotherDevice) {
  DeviceController c;
  Device first = device_of(DeviceType::GPU);
  Device second = device_of(DeviceType::GPU);
  c.register_device(first);
  c.register_device(second);
  ASSERT_TRUE(c.allocate_device(first.id, "job").ok());
  // Reusing "job" points the entry at the second device.
  ASSERT_TRUE(c.allocate_device(second.id, "job").ok());

  c.remove_device(first.id);
  EXPECT_EQ(c.device_count(), 1u);
  EXPECT_EQ(c.get_devices_by_type(DeviceType::GPU).size(), 1u);
  ASSERT_TRUE(c.release_device_by_allocation("job").ok());
  EXPECT_EQ(by_id(c.get_all_devices(), second.id).status, DeviceStatus::Available);

  // The device's own entry goes with it.
  ASSERT_TRUE(c.allocate_device(second.id, "own").ok());
  c.remove_device(second.id);
  EXPECT_EQ(c.release_device_by_allocation("own").error().kind(), ErrorKind::AllocationNotFound);
  // Removing an unknown id does nothing and does not fail.
  c.remove_device("never-registered");
  EXPECT_EQ(c.device_count(), 0u);
}

TEST(HealthChecks, DrawReadingsInRangeAndMoveStatusByScore) {
  DeviceController c;
  Device unknown = device_of(DeviceType::Storage, DeviceStatus::Unknown);
  Device allocated = device_of(DeviceType::CPU);
  c.register_device(unknown);
  c.register_device(allocated);
  ASSERT_TRUE(c.allocate_device(allocated.id, "a").ok());

  // Fifty passes let the counters grow: uptime rises by 30 s a pass, and the error count by at
  // most one.
  constexpr int kPasses = 50;
  for (int pass = 1; pass <= kPasses; ++pass) {
    std::map<std::string, DeviceStatus> before;
    for (const Device& d : c.get_all_devices()) before[d.id] = d.status;
    // Each pair is a device id and its score, which is recomputed here from the status before the
    // pass and the new readings.
    for (auto [id, score] : c.perform_health_checks()) {
      Device d = by_id(c.get_all_devices(), id);
      const DeviceHealthMetrics& m = d.health_metrics;
      EXPECT_EQ(score, dynamic_health_score(d.device_type, before[id], m));
      EXPECT_TRUE(m.cpu_usage_percent >= 0 && m.cpu_usage_percent < 100);
      EXPECT_TRUE(m.memory_usage_percent >= 0 && m.memory_usage_percent < 100);
      EXPECT_TRUE(m.temperature_celsius >= 30 && m.temperature_celsius < 80);
      EXPECT_LT(m.throughput, 1000u);
      EXPECT_TRUE(m.network_latency_ms >= 0 && m.network_latency_ms < 200);
      EXPECT_LT(m.disk_iops, 500u);
      EXPECT_TRUE(m.battery_level_percent >= 0 && m.battery_level_percent < 100);
      EXPECT_TRUE(m.response_time_ms >= 0 && m.response_time_ms < 150);
      EXPECT_EQ(m.uptime_seconds, uint64_t(30 * pass));
      EXPECT_LE(m.error_count, uint32_t(pass));
      // A score under 70 moves the status down by band into Degraded, Maintenance or Error; 70 or
      // above leaves it as it was.
      DeviceStatus expected = score < 20 ? DeviceStatus::Error
                              : score < 50 ? DeviceStatus::Maintenance
                              : score < 70 ? DeviceStatus::Degraded
                                           : before[id];
      EXPECT_EQ(d.status, expected);
    }
  }
  std::vector<Device> all = c.get_all_devices();
  // Unknown scores 0 and falls to Error on the first pass, and Error's base of 10 keeps it under
  // 20 from then on.
  EXPECT_EQ(by_id(all, unknown.id).status, DeviceStatus::Error);  // an Unknown device scores 0
  // Health passes may change the status, but the allocation id survives them.
  EXPECT_EQ(by_id(all, allocated.id).allocation_id, "a");
  // The stored readings are the last pass's, with an uptime of 30 × 50 = 1500 s.
  EXPECT_EQ(c.get_device_health(unknown.id).value().uptime_seconds, uint64_t(30 * kPasses));
  EXPECT_EQ(c.get_all_device_health().size(), 2u);
}

// Threads race for fewer devices than there are threads: a device is never held by two
// allocations at once, and every allocation made is found again by its release.
TEST(Concurrency, SixteenThreadsAllocateAndReleaseOnOneController) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  constexpr int kDevices = 6;
  DeviceController c;
  std::map<std::string, int> index;
  for (int i = 0; i < kDevices; ++i) {
    // Compute units 0 to 5 give scores 10000 to 10005, so every thread aims first at the same best
    // Available device.
    Device d = device_of(DeviceType::CPU, DeviceStatus::Available, caps(uint64_t(i)));
    index[d.id] = i;
    c.register_device(std::move(d));
  }
  // One counter per device, raised while a thread holds it; finding it already above 0 means two
  // holders at once.
  std::atomic<int> holders[kDevices] = {};
  std::atomic<int> double_holds{0}, lost_releases{0}, allocations{0};

  auto worker = [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      // Finding and allocating are separate calls, so another thread can take the device in
      // between; the allocation then fails and the round is skipped.
      std::optional<Device> d = c.find_suitable_device(DeviceType::CPU, {});
      if (!d) continue;
      // Thread and round together make each allocation id unique.
      std::string allocation = std::to_string(t) + "/" + std::to_string(round);
      if (!c.allocate_device(d->id, allocation).ok()) continue;
      ++allocations;
      std::atomic<int>& held = holders[index.at(d->id)];
      if (held.fetch_add(1) != 0) ++double_holds;
      // Occasional full reads run alongside the writers, adding readers to the race.
      if (round % 7 == 0) (void)c.get_all_devices();
      held.fetch_sub(1);
      if (!c.release_device_by_allocation(allocation).ok()) ++lost_releases;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(double_holds.load(), 0);
  EXPECT_EQ(lost_releases.load(), 0);
  // More allocations than one thread's rounds shows that the threads made progress and did not
  // only skip.
  EXPECT_GT(allocations.load(), kRounds);
  // Once every release is done, each device is Available and holds no allocation id.
  for (const Device& d : c.get_all_devices()) {
    EXPECT_EQ(d.status, DeviceStatus::Available);
    EXPECT_EQ(d.allocation_id, std::nullopt);
  }
  EXPECT_EQ(c.get_all_devices().size(), size_t(kDevices));
}

}  // namespace
}  // namespace zolk::device

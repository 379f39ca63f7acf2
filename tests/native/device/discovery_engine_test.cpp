// The discovery engine with fake providers and plugins: step order, which providers and
// plugins are asked, failures as warnings, the mock fallback, the statistics and the memory
// of discovered devices.
#include <gtest/gtest.h>

#include <memory>

#include "device/discovery/engine.h"
#include "device/engine_support.h"

namespace zolk::test {
namespace {

using Cat = DeviceCategory;

// 17179869184 bytes is 16 × 2^30, which the memory mock shows as 16.00 GB.
SystemInfo host_8_cores_16_gb() {
  SystemInfo info;
  info.cpu_cores = 8;
  info.total_memory_bytes = 17179869184u;
  return info;
}

// With the fallback off, an empty scan stays empty.
DeviceDiscoveryConfig mocks_off() {
  DeviceDiscoveryConfig config;
  config.mock_fallback_enabled = false;
  return config;
}

TEST(DiscoveryEngine, EmptyScanCountsEnabledCategories) {
  DeviceDiscoveryConfig config = mocks_off();
  config.usb_enabled = false;
  DeviceDiscovery engine(config, host_8_cores_16_gb());
  EXPECT_TRUE(run(engine.discover_all()).value().empty());
  DiscoveryStats s = run(engine.stats());
  EXPECT_EQ(s.total_scans, 1u);
  EXPECT_EQ(s.successful_scans, 1u);
  // USB is off and the other five categories are enabled; each counts as succeeded even when it
  // finds nothing.
  EXPECT_EQ(s.last_categories_succeeded, 5u);
  EXPECT_EQ(s.last_plugin_successes, 0u);
  EXPECT_EQ(s.devices_discovered, 0u);
}

TEST(DiscoveryEngine, MockFallbackFollowsTheSwitches) {
  LogCapture log;
  DeviceDiscovery engine(DeviceDiscoveryConfig{}, host_8_cores_16_gb());
  std::vector<Device> mocks = run(engine.discover_all()).value();
  // With nothing found, the fallback makes a CPU with the host's core count, a memory device sized
  // from its bytes, and a loopback network device.
  ASSERT_EQ(names_of(mocks), (std::vector<std::string>{"Mock CPU (8 cores)", "Mock Memory (16.00 GB)",
                                                       "Mock Loopback Interface"}));
  EXPECT_EQ(mocks[0].device_type, DeviceType::CPU);
  EXPECT_EQ(mocks[0].capabilities.compute_units, 8u);
  EXPECT_EQ(mocks[0].capabilities.memory_gb, 16.0);
  // The memory mock reports zero compute units, while the loopback leaves them unset.
  EXPECT_EQ(mocks[1].capabilities.compute_units, 0u);
  EXPECT_EQ(mocks[1].capabilities.memory_gb, 16.0);
  EXPECT_EQ(mocks[2].device_type, DeviceType::Network);
  EXPECT_EQ(mocks[2].capabilities.bandwidth_gbps, 1.0);
  EXPECT_EQ(mocks[2].capabilities.compute_units, std::nullopt);
  EXPECT_EQ(logged(log), std::vector<std::string>{"INFO zolk::device::discovery: No devices discovered, using mock fallback"});
  EXPECT_EQ(run(engine.stats()).devices_discovered, 3u);

  DeviceDiscoveryConfig only_storage;
  only_storage.cpu_enabled = only_storage.memory_enabled = only_storage.network_enabled = false;
  DeviceDiscovery bare(only_storage, host_8_cores_16_gb());
  // The fallback is on, but with CPU, memory and network switched off it makes no mock at all.
  EXPECT_TRUE(run(bare.discover_all()).value().empty());
}

TEST(DiscoveryEngine, ProvidersAreAskedInCategoryThenRegistrationOrder) {
  LogCapture log;
  DeviceDiscovery engine(mocks_off(), host_8_cores_16_gb());
  // The provider lists Network before CPU, but the engine walks categories in its own order, so
  // this provider answers in the CPU step first.
  auto network_and_cpu = std::make_shared<FakeProvider>(
      "net+cpu", std::vector<Cat>{Cat::Network, Cat::CPU}, std::vector<Device>{named("from net+cpu")});
  auto failing = std::make_shared<FakeProvider>("broken", std::vector<Cat>{Cat::Memory}, std::string("no /proc"));
  auto memory = std::make_shared<FakeProvider>("mem", std::vector<Cat>{Cat::Memory},
                                               std::vector<Device>{named("m1"), named("m2"), named("m3")});
  auto unavailable = std::make_shared<FakeProvider>("off", std::vector<Cat>{Cat::CPU}, std::vector<Device>{named("x")},
                                                    /*available=*/false);
  auto usb_only = std::make_shared<FakeProvider>("usb", std::vector<Cat>{Cat::USB}, std::vector<Device>{});
  for (auto p : {network_and_cpu, failing, memory, unavailable, usb_only}) run(engine.add_provider(p));

  std::vector<Device> found = run(engine.discover_all()).value();
  // CPU, then Memory, Storage, Network, GPU, USB: the CPU step asks net+cpu first.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"from net+cpu", "m1", "m2", "m3", "from net+cpu"}));
  // The provider is asked once for each category it lists, and each time its availability is
  // checked first.
  EXPECT_EQ(network_and_cpu->calls, (std::vector<std::string>{"available", "discover", "available", "discover"}));
  // An unavailable provider is asked whether it is available but never asked to discover.
  EXPECT_EQ(unavailable->calls, std::vector<std::string>{"available"});
  EXPECT_EQ(usb_only->calls, (std::vector<std::string>{"available", "discover"}));
  // The broken provider's failure becomes a warning, and the Memory step still asks the next
  // provider.
  EXPECT_EQ(logged(log), std::vector<std::string>{"WARN zolk::device::discovery::providers: Provider broken failed: no /proc"});

  DiscoveryStats s = run(engine.stats());
  EXPECT_EQ(s.devices_discovered, 10u);  // 5 counted by the category steps, 5 again by the scan
  // All six categories succeed, since a failing provider does not fail its category.
  EXPECT_EQ(s.last_categories_succeeded, 6u);
}

TEST(DiscoveryEngine, PluginsAreAskedOnlyWhenEnabledAndRegistered) {
  LogCapture log;
  DeviceDiscovery engine(mocks_off(), host_8_cores_16_gb());
  int silent_asked = 0, disabled_asked = 0, failing_asked = 0;
  run(engine.register_plugin("silent", PluginWrapper({}, std::make_unique<FakePlugin>(std::vector<Device>{}, &silent_asked))));
  run(engine.register_plugin("disabled", PluginWrapper({}, std::make_unique<FakePlugin>(std::vector<Device>{named("no")}, &disabled_asked))));
  run(engine.register_plugin("failing", PluginWrapper({}, std::make_unique<FakePlugin>(
      PluginError(PluginError::Kind::DiscoveryFailed, "bus gone"), &failing_asked))));
  // "disabled" is registered but never enabled, so it is never asked.
  for (const char* name : {"silent", "failing", "unregistered"}) run(engine.enable_plugin(name));

  EXPECT_TRUE(run(engine.discover_all()).value().empty());
  EXPECT_EQ(silent_asked, 1);
  EXPECT_EQ(failing_asked, 1);
  EXPECT_EQ(disabled_asked, 0);
  // An empty answer and a failure both count as no success.
  EXPECT_EQ(run(engine.stats()).last_plugin_successes, 0u);
  EXPECT_EQ(logged(log), std::vector<std::string>{
      "WARN zolk::device::discovery::plugins: Plugin failing discovery failed: Plugin discovery failed: bus gone"});

  int finder_asked = 0;
  PluginWrapper finder({}, std::make_unique<FakePlugin>(std::vector<Device>{named("usb stick")}, &finder_asked));
  // Keeps a handle on the shared status before the wrapper is moved into the engine, so the test
  // can read it afterwards.
  auto status = finder.plugin_status;
  run(engine.register_plugin("finder", std::move(finder)));
  run(engine.enable_plugin("finder"));
  EXPECT_EQ(names_of(run(engine.discover_all()).value()), std::vector<std::string>{"usb stick"});
  EXPECT_EQ(run(engine.stats()).last_plugin_successes, 1u);
  // After registration, enabling and a run that found devices, the plugin reports Active.
  EXPECT_EQ(status->value.kind, PluginStatus::Kind::Active);
}

TEST(DiscoveryEngine, StatisticsAverageScansAndRememberTheLatestCopy) {
  DeviceDiscovery engine(mocks_off(), host_8_cores_16_gb());
  Device same = named("first copy");
  auto provider = std::make_shared<FakeProvider>("p", std::vector<Cat>{Cat::GPU}, std::vector<Device>{same});
  run(engine.add_provider(provider));
  run(engine.discover_all());
  same.name = "second copy";
  run(engine.add_provider(std::make_shared<FakeProvider>("q", std::vector<Cat>{Cat::GPU}, std::vector<Device>{same})));
  // Both providers return a device with the same id, so the scan lists it twice.
  EXPECT_EQ(run(engine.discover_all()).value().size(), 2u);

  auto remembered = run(engine.discovered_devices());
  // The memory is keyed by id, so the later copy replaces the earlier one.
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered.at(same.id).name, "second copy");

  // The two real scans take 0 ms on an idle machine, more on a loaded one.
  const DiscoveryStats scanned = run(engine.stats());
  ASSERT_EQ(scanned.total_scans, 2u);
  // Records a third scan of 30 ms, which folds into the running mean as (2 × previous mean + 30) /
  // 3.
  run(engine.update_stats(30, 0, 0, 0));
  DiscoveryStats s = run(engine.stats());
  EXPECT_EQ(s.total_scans, 3u);
  EXPECT_EQ(s.last_duration_ms, 30u);
  EXPECT_NEAR(s.average_scan_ms, (scanned.average_scan_ms * 2 + 30) / 3, 1e-9);
  // Scan one counts its device twice, in the category step and in the scan, and scan two counts
  // its two devices twice: 2 + 4 = 6, and update_stats added 0.
  EXPECT_EQ(s.devices_discovered, 6u);
}

TEST(PluginError, DisplayTexts) {
  using K = PluginError::Kind;
  std::pair<K, const char*> cases[] = {
      {K::LoadFailed, "Plugin load failed: t"},           {K::InitializationFailed, "Plugin initialization failed: t"},
      {K::DiscoveryFailed, "Plugin discovery failed: t"}, {K::PluginNotFound, "Plugin not found: t"},
      {K::AlreadyRegistered, "Plugin already registered: t"}, {K::UnsupportedPlatform, "Unsupported platform for plugin"},
      {K::PermissionDenied, "Permission denied: t"},      {K::LibraryLoadFailed, "Library load failed: t"},
      {K::SymbolResolutionFailed, "Symbol resolution failed: t"}, {K::LibraryUnloadFailed, "Library unload failed: t"},
      {K::VersionMismatch, "Plugin version mismatch: t"}, {K::UnknownError, "Unknown error: t"},
  };
  // Each kind puts its text before the detail, except UnsupportedPlatform, which leaves the detail
  // out.
  for (auto [kind, text] : cases) EXPECT_EQ(PluginError(kind, "t").display(), text);
}

}  // namespace
}  // namespace zolk::test

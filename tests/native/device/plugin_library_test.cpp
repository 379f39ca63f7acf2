// A plugin loaded from a shared library built by the tests: it runs through the engine, and
// its library is unmapped only after the plugin object is gone, also when a holder of the
// plugin outlives its wrapper.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "device/engine_support.h"

namespace zolk::test {
namespace {

using MakeDevice = Device (*)(const char* name, DeviceType type);
using MakePlugin = HardwareDiscoveryPlugin* (*)(int* destroyed, MakeDevice make);

// Handed to the plugin as its device constructor, since the plugin library is linked against
// nothing and builds each Device through this pointer.
Device make_device(const char* name, DeviceType type) { return Device(name, type); }

// Asks whether the test library is still mapped without mapping it. RTLD_NOLOAD makes dlopen
// return a handle only for a library already loaded, and the dlclose drops the reference that call
// added, so the check never keeps the library alive.
bool library_mapped() {
  void* handle = dlopen(ZOLK_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// The wrapper gets the plugin together with the library's shared pointer, so whoever holds the
// wrapper also holds the library. Each std::get throws if open or symbol returned a PluginError
// instead.
PluginWrapper load_counting_plugin(int* destroyed) {
  auto opened = DynamicLibrary::open(ZOLK_TEST_PLUGIN_PATH);
  auto library = std::get<std::shared_ptr<DynamicLibrary>>(opened);
  auto make = reinterpret_cast<MakePlugin>(std::get<void*>(library->symbol("zolk_make_test_plugin")));
  return PluginWrapper({}, std::unique_ptr<HardwareDiscoveryPlugin>(make(destroyed, &make_device)), library);
}

TEST(PluginLibrary, RunsThroughTheEngineAndUnloadsAfterThePlugin) {
  int destroyed = 0;
  {
    DeviceDiscoveryConfig config;
    config.mock_fallback_enabled = false;
    DeviceDiscovery engine(config, SystemInfo::from_host());
    run(engine.register_plugin("counting", load_counting_plugin(&destroyed)));
    run(engine.enable_plugin("counting"));
    EXPECT_EQ(names_of(run(engine.discover_all()).value()), std::vector<std::string>{"Plugin Sensor"});
    EXPECT_EQ(run(engine.stats()).last_plugin_successes, 1u);
    EXPECT_TRUE(library_mapped());
  }
  // Exactly one destructor call, and the unmapped library checked after it, show the plugin went
  // first.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(library_mapped());
}

TEST(PluginLibrary, AHolderOfThePluginKeepsItsLibrary) {
  int destroyed = 0;
  // Shares the plugin apart from its wrapper, to outlive it.
  std::shared_ptr<Shared<std::unique_ptr<HardwareDiscoveryPlugin>>> held;
  {
    PluginWrapper wrapper = load_counting_plugin(&destroyed);
    held = wrapper.plugin;
  }
  // With the wrapper gone, the library must stay mapped while held still refers to the plugin.
  EXPECT_TRUE(library_mapped());
  PluginOutcome outcome = run(held->value->discover(SystemInfo{}));
  EXPECT_EQ(names_of(std::get<std::vector<Device>>(outcome)), std::vector<std::string>{"Plugin Sensor"});
  // Dropping the last holder destroys the plugin, and only then may the library unmap.
  held.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(library_mapped());
}

TEST(PluginLibrary, LoadAndSymbolFailuresSayWhat) {
  auto missing = DynamicLibrary::open("/nonexistent/libnothing.so");
  ASSERT_TRUE(std::holds_alternative<PluginError>(missing));
  // rfc3339-style prefix check: rfind at position 0 returns 0 only when the text starts with the
  // message.
  EXPECT_EQ(std::get<PluginError>(missing).display().rfind("Library load failed: /nonexistent/libnothing.so", 0), 0u);

  auto library = std::get<std::shared_ptr<DynamicLibrary>>(DynamicLibrary::open(ZOLK_TEST_PLUGIN_PATH));
  auto symbol = library->symbol("no_such_symbol");
  ASSERT_TRUE(std::holds_alternative<PluginError>(symbol));
  EXPECT_EQ(std::get<PluginError>(symbol).display().rfind("Symbol resolution failed: ", 0), 0u);
}

}  // namespace
}  // namespace zolk::test

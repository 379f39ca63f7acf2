// A hardware discovery plugin built as its own shared library for
// tests/native/device/plugin_library_test.cpp. It finds one sensor and counts its own
// destruction, so the test can see that the object went before the library did. Built with
// -fno-gnu-unique and linked against nothing: the host hands it the one library function it
// needs, the device constructor, as a function pointer.
#include "device/discovery/plugins.h"

namespace {

using namespace zolk::device;
using namespace zolk::device::discovery;

class CountingPlugin : public HardwareDiscoveryPlugin {
 public:
  using MakeDevice = Device (*)(const char* name, DeviceType type);
  CountingPlugin(int* destroyed, MakeDevice make) : destroyed_(destroyed), make_(make) {}
  ~CountingPlugin() override { ++*destroyed_; }

  boost::asio::awaitable<PluginOutcome> discover(const SystemInfo&) override {
    co_return std::vector<Device>{make_("Plugin Sensor", DeviceType::Sensor)};
  }

 private:
  int* destroyed_;
  MakeDevice make_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HardwareDiscoveryPlugin* zolk_make_test_plugin(int* destroyed, CountingPlugin::MakeDevice make) {
  return new CountingPlugin(destroyed, make);
}

// Fakes for the discovery engine's tests: a provider and a plugin that answer as told and
// record what they were asked, and the engine's log lines as those tests read them.
#pragma once

#include <string>
#include <vector>

#include "device/discovery/engine.h"
#include "log_capture.h"
#include "run_task.h"

namespace zolk::test {

using namespace device;
using namespace device::discovery;

// The lines a capture collected as "WARN target: text"; INFO is named too, other levels not.
inline std::vector<std::string> logged(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const LoggedLine& line : capture.lines()) {
    const char* name = line.level == platform::LogLevel::Warn   ? "WARN "
                       : line.level == platform::LogLevel::Info ? "INFO "
                                                                : "";
    out.push_back(name + line.target + ": " + line.text);
  }
  return out;
}

inline Device named(const std::string& name, DeviceType type = DeviceType::CPU) { return Device(name, type); }

inline std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d.name);
  return out;
}

class FakeProvider : public DeviceProvider {
 public:
  FakeProvider(std::string name, std::vector<DeviceCategory> categories, ProviderOutcome outcome,
               bool available = true)
      : name_(std::move(name)), categories_(std::move(categories)), outcome_(std::move(outcome)),
        available_(available) {}

  std::string provider_name() const override { return name_; }
  std::vector<DeviceCategory> supported_categories() const override { return categories_; }
  bool is_available(const SystemInfo&) const override {
    calls.push_back("available");
    return available_;
  }
  boost::asio::awaitable<ProviderOutcome> discover(const SystemInfo&) override {
    calls.push_back("discover");
    co_return outcome_;
  }

  mutable std::vector<std::string> calls;

 private:
  std::string name_;
  std::vector<DeviceCategory> categories_;
  ProviderOutcome outcome_;
  bool available_;
};

class FakePlugin : public HardwareDiscoveryPlugin {
 public:
  explicit FakePlugin(PluginOutcome outcome, int* asked) : outcome_(std::move(outcome)), asked_(asked) {}
  boost::asio::awaitable<PluginOutcome> discover(const SystemInfo&) override {
    ++*asked_;
    co_return outcome_;
  }

 private:
  PluginOutcome outcome_;
  int* asked_;
};

}  // namespace zolk::test

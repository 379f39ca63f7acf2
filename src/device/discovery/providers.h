// Device providers: the contract a provider implements and the ordered registry a category
// step asks. The library ships no provider. Covered by
// tests/native/device/discovery_engine_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "device/device.h"
#include "device/scheduling.h"

namespace zolk::device::discovery {

// The hardware category of one scan step; the values are fixed.
enum class DeviceCategory : uint8_t { CPU = 0, GPU = 1, Memory = 2, Storage = 3, Network = 4, USB = 5 };

// Facts about the host handed to every provider and plugin. The engine itself reads only
// the core count and the installed memory (for its mock devices).
struct SystemInfo {
  std::string os_name;
  std::string os_release;
  std::string architecture;
  uint64_t cpu_cores = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t page_size_bytes = 0;

  // What this machine tells an unprivileged process: uname, online processors, memory.
  static SystemInfo from_host();
};

// A provider's answer: the devices it found, or the text of its failure.
using ProviderOutcome = std::variant<std::vector<Device>, std::string>;

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Names the provider in warnings.
  virtual std::string provider_name() const = 0;
  virtual std::vector<DeviceCategory> supported_categories() const = 0;
  virtual boost::asio::awaitable<ProviderOutcome> discover(const SystemInfo& info) = 0;
  // Whether the provider can run on this host; an unavailable one is not asked to discover.
  virtual bool is_available(const SystemInfo& info) const = 0;
};

// Providers in the order they are asked.
struct ProviderRegistry {
  std::shared_ptr<Shared<std::vector<std::shared_ptr<DeviceProvider>>>> providers =
      std::make_shared<Shared<std::vector<std::shared_ptr<DeviceProvider>>>>();

  // The devices every available provider serving `category` found, in provider order. A
  // failing provider is reported (target zolk::device::discovery::providers) and passed over.
  boost::asio::awaitable<std::vector<Device>> discover_devices(DeviceCategory category, const SystemInfo& info) const;
};

}  // namespace zolk::device::discovery

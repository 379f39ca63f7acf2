// The provider loop of a category step and the host facts handed to providers. Covered by
// tests/native/device/discovery_engine_test.cpp.
#include "device/discovery/providers.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "platform/log_facade.h"

namespace zolk::device::discovery {

SystemInfo SystemInfo::from_host() {
  SystemInfo info;
  // When uname fails, the three text fields stay empty.
  if (utsname u{}; uname(&u) == 0) {
    info.os_name = u.sysname;
    info.os_release = u.release;
    info.architecture = u.machine;
  }
  // sysconf returns -1 when a value is unknown; each fact is then stored as 0 and not as a wrapped
  // unsigned value.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  info.cpu_cores = cores > 0 ? uint64_t(cores) : 0;
  info.page_size_bytes = page_size > 0 ? uint64_t(page_size) : 0;
  // With 4194304 pages of 4096 bytes this gives 17179869184 bytes; when either the page count or
  // the page size is unknown the total is 0.
  info.total_memory_bytes = pages > 0 ? uint64_t(pages) * info.page_size_bytes : 0;
  return info;
}

boost::asio::awaitable<std::vector<Device>> ProviderRegistry::discover_devices(DeviceCategory category,
                                                                               const SystemInfo& info) const {
  std::vector<Device> found;
  // The read hold on the provider list lasts through the whole loop, including each provider's
  // discover.
  auto hold = co_await providers->lock.read();
  for (const std::shared_ptr<DeviceProvider>& provider : providers->value) {
    // The served categories are fetched from the provider on every step, so a provider may change
    // them between steps.
    std::vector<DeviceCategory> served = provider->supported_categories();
    if (std::find(served.begin(), served.end(), category) == served.end()) continue;
    // Availability is checked only for providers that serve the category, and an unavailable
    // provider is skipped without any warning.
    if (!provider->is_available(info)) continue;
    ProviderOutcome outcome = co_await provider->discover(info);
    // A failure's text is logged under the provider's name and that provider's devices are left
    // out; the providers after it still run.
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      platform::log_event(platform::LogLevel::Warn, "zolk::device::discovery::providers",
                          fmt::format("Provider {} failed: {}", provider->provider_name(), *failure));
      continue;
    }
    // Devices are moved out of each outcome in provider order, so earlier providers' devices come
    // first.
    for (Device& d : std::get<std::vector<Device>>(outcome)) found.push_back(std::move(d));
  }
  co_return found;
}

}  // namespace zolk::device::discovery

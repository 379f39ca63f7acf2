// Plugin errors, the dynamic-library handle, one plugin's discovery with its status, and the
// plugin loop. Covered by tests/native/device/discovery_engine_test.cpp and
// plugin_library_test.cpp.
#include "device/discovery/plugins.h"

#include <dlfcn.h>

#include <array>
#include <fmt/format.h>

#include "platform/log_facade.h"

namespace zolk::device::discovery {

// Looks up the format for the error's kind, so the table must list its entries in the same order
// as the values of Kind: the kind converted to an index picks its entry.
std::string PluginError::display() const {
  using K = Kind;
  // Twelve entries, one for each value of Kind, and all but the UnsupportedPlatform entry hold a
  // single placeholder for the error's text.
  static constexpr std::array<const char*, 12> kFormats = {
      "Plugin load failed: {}",       "Plugin initialization failed: {}", "Plugin discovery failed: {}",
      "Plugin not found: {}",         "Plugin already registered: {}",    "Unsupported platform for plugin",
      "Permission denied: {}",        "Library load failed: {}",          "Symbol resolution failed: {}",
      "Library unload failed: {}",    "Plugin version mismatch: {}",      "Unknown error: {}",
  };
  // The UnsupportedPlatform format has no placeholder, so it is returned as it stands and any text
  // given with the error is dropped.
  if (kind_ == K::UnsupportedPlatform) return kFormats[size_t(kind_)];
  // The format string is picked at run time, hence fmt::runtime; for example DiscoveryFailed with
  // the text "timeout" gives "Plugin discovery failed: timeout".
  return fmt::format(fmt::runtime(kFormats[size_t(kind_)]), text_);
}

std::variant<std::shared_ptr<DynamicLibrary>, PluginError> DynamicLibrary::open(const std::string& path) {
  // RTLD_NOW resolves every undefined symbol during the open, so a library with missing
  // dependencies fails here rather than at a later call; RTLD_LOCAL keeps its symbols out of the
  // resolution of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return PluginError(PluginError::Kind::LibraryLoadFailed, dlerror());
  // The constructor is private, which rules out std::make_shared; an object exists only for a
  // handle that dlopen returned, so the handle is never null.
  return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

// Runs when the last shared_ptr to the library goes, which PluginWrapper arranges to come after
// the plugin object is destroyed.
DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

std::variant<void*, PluginError> DynamicLibrary::symbol(const std::string& name) const {
  // Clears any earlier loader error, so that the dlerror check below reports only a failure of
  // this lookup.
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  // Failure is judged by dlerror and not by the address, because a symbol may legitimately resolve
  // to a null address.
  if (const char* failure = dlerror()) return PluginError(PluginError::Kind::SymbolResolutionFailed, failure);
  return address;
}

PluginWrapper::PluginWrapper(PluginMetadata meta, std::unique_ptr<HardwareDiscoveryPlugin> p,
                             std::shared_ptr<DynamicLibrary> lib)
    : library(std::move(lib)), metadata(std::move(meta)) {
  using Holder = Shared<std::unique_ptr<HardwareDiscoveryPlugin>>;
  // The deleter keeps the library open until the plugin object is destroyed.
  plugin = std::shared_ptr<Holder>(new Holder{{}, std::move(p)}, [keep = library](Holder* h) { delete h; });
}

boost::asio::awaitable<PluginOutcome> PluginWrapper::discover(const SystemInfo& info) const {
  {
    // Each status update takes and drops its own write hold in its own scope, so the status is
    // never locked while the plugin runs.
    auto hold = co_await plugin_status->lock.write();
    plugin_status->value = {PluginStatus::Kind::Discovering, {}};
  }
  // Starts as an empty device list; it is replaced by whatever the plugin returns, a failure
  // included.
  PluginOutcome outcome = std::vector<Device>{};
  {
    // A read hold on the plugin holder is kept across the plugin's whole discovery, so a writer of
    // the holder waits until the call completes.
    auto hold = co_await plugin->lock.read();
    outcome = co_await plugin->value->discover(info);
  }
  {
    auto hold = co_await plugin_status->lock.write();
    // Set on success and on a returned PluginError alike; the failure travels to the caller only
    // in the outcome.
    plugin_status->value = {PluginStatus::Kind::Active, {}};
  }
  co_return outcome;
}

boost::asio::awaitable<std::vector<Device>> PluginRegistry::discover_all(const SystemInfo& info) const {
  std::vector<Device> found;
  // Both read holds, first the enabled names and then the registered plugins, last for the whole
  // loop, including every plugin's discovery.
  auto names = co_await enabled_plugins->lock.read();
  auto registered = co_await plugins->lock.read();
  // Names come in the set's sorted order: with "b" and "a" enabled, plugin "a" runs first and its
  // devices come first.
  for (const std::string& name : enabled_plugins->value) {
    auto it = plugins->value.find(name);
    // An enabled name with no registered plugin is skipped without any warning.
    if (it == plugins->value.end()) continue;
    PluginOutcome outcome = co_await it->second.discover(info);
    if (auto* failure = std::get_if<PluginError>(&outcome)) {
      platform::log_event(platform::LogLevel::Warn, "zolk::device::discovery::plugins",
                          fmt::format("Plugin {} discovery failed: {}", name, failure->display()));
      continue;
    }
    // Devices are moved out of the outcome and appended after those of earlier plugins.
    for (Device& d : std::get<std::vector<Device>>(outcome)) found.push_back(std::move(d));
  }
  co_return found;
}

}  // namespace zolk::device::discovery

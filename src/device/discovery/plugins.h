// Hardware discovery plugins: the plugin contract, its error, the wrapper that keeps a
// plugin with its status and the library it came from, and the registry of plugins with the
// names enabled for discovery. The library ships no plugin and loads none by itself.
// Covered by tests/native/device/discovery_engine_test.cpp and plugin_library_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "device/device.h"
#include "device/discovery/providers.h"
#include "device/scheduling.h"

namespace zolk::device::discovery {

class PluginError {
 public:
  enum class Kind : uint8_t {
    LoadFailed, InitializationFailed, DiscoveryFailed, PluginNotFound, AlreadyRegistered, UnsupportedPlatform,
    PermissionDenied, LibraryLoadFailed, SymbolResolutionFailed, LibraryUnloadFailed, VersionMismatch, UnknownError,
  };

  PluginError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // "Plugin discovery failed: {}" and its siblings; UnsupportedPlatform carries no text.
  std::string display() const;

 private:
  Kind kind_;
  std::string text_;
};

using PluginOutcome = std::variant<std::vector<Device>, PluginError>;

class HardwareDiscoveryPlugin {
 public:
  virtual ~HardwareDiscoveryPlugin() = default;
  virtual boost::asio::awaitable<PluginOutcome> discover(const SystemInfo& info) = 0;
};

// Where a plugin stands; Failed carries the reason.
struct PluginStatus {
  enum class Kind : uint8_t { Registered, Discovering, Active, Failed };
  Kind kind = Kind::Registered;
  std::string reason;
};

// A dynamic library held open until the last holder lets go. Opening one runs its
// initialisers: callers open only libraries they mean to run.
class DynamicLibrary {
 public:
  // The library at `path`, or LibraryLoadFailed with the loader's text.
  static std::variant<std::shared_ptr<DynamicLibrary>, PluginError> open(const std::string& path);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of `name`, or SymbolResolutionFailed.
  std::variant<void*, PluginError> symbol(const std::string& name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Describes a plugin to people; discovery reads none of it.
struct PluginMetadata {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string license;
  std::vector<std::string> supported_platforms;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  uint32_t api_version = 1;
  int32_t priority = 0;
  bool builtin = false;
};

// One registered plugin.
struct PluginWrapper {
  // Declared first so that it is destroyed last: the plugin's destructor and vtable live in
  // the library, which must stay mapped until the plugin object is gone. The plugin's holder
  // keeps the library too, for holders that outlive the wrapper.
  std::shared_ptr<DynamicLibrary> library;
  PluginMetadata metadata;
  std::shared_ptr<Shared<std::unique_ptr<HardwareDiscoveryPlugin>>> plugin;
  std::shared_ptr<Shared<PluginStatus>> plugin_status = std::make_shared<Shared<PluginStatus>>();
  std::shared_ptr<Shared<std::optional<std::string>>> last_error =
      std::make_shared<Shared<std::optional<std::string>>>();

  PluginWrapper(PluginMetadata meta, std::unique_ptr<HardwareDiscoveryPlugin> p,
                std::shared_ptr<DynamicLibrary> lib = nullptr);

  // The plugin's discovery, with the status Discovering while it runs and Active after,
  // whatever its outcome.
  boost::asio::awaitable<PluginOutcome> discover(const SystemInfo& info) const;
};

struct PluginRegistry {
  std::shared_ptr<Shared<std::unordered_map<std::string, PluginWrapper>>> plugins =
      std::make_shared<Shared<std::unordered_map<std::string, PluginWrapper>>>();
  std::shared_ptr<Shared<std::set<std::string>>> enabled_plugins = std::make_shared<Shared<std::set<std::string>>>();

  // The devices of every enabled, registered plugin, in the order of the enabled names. A
  // failing plugin is reported (target zolk::device::discovery::plugins) and passed over.
  boost::asio::awaitable<std::vector<Device>> discover_all(const SystemInfo& info) const;
};

}  // namespace zolk::device::discovery

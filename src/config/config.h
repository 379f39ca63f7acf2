// The configuration store and its sources.
//
// `Config` is a flat map of dotted keys ("database.host") to text values, with typed getters.
// `ConfigManager` keeps an ordered list of sources (files, the process environment) and a
// store shared by all copies of the manager; `load` rebuilds the store from every source,
// later sources overriding earlier ones, and swaps it in under the store's write lock, so a
// reader sees the old or the new store, never a mix. Nothing is read except by `load`.
// A manager may carry a reload callback, which `load` calls after each file source; the
// application layer installs one that announces ConfigReload on a hook bus (app/config_reload.h).
// Covered by tests/native/config/*_test.cpp and tests/python/test_config.py.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/lock.h"
#include "platform/string_hash.h"

namespace zolk::config {

class Config {
 public:
  using Map = platform::StringMap<std::string>;

  Config() = default;
  explicit Config(Map values) : values_(std::move(values)) {}

  void set(std::string key, std::string value) { values_.insert_or_assign(std::move(key), std::move(value)); }
  std::optional<std::string> get(std::string_view key) const;
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }
  size_t size() const { return values_.size(); }
  const Map& values() const { return values_; }

  // The value trimmed of Unicode white space, then read strictly; nothing when the key is
  // absent or the text does not parse. Booleans: true/yes/on/1, false/no/off/0 (ASCII case
  // ignored). Integers: [+]digits within 64 bits. Floats: see parse_f64 in number_text.h.
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<uint64_t> get_u64(std::string_view key) const;
  std::optional<float> get_f32(std::string_view key) const;
  std::optional<double> get_f64(std::string_view key) const;

 private:
  Map values_;
};

struct ConfigSource {
  enum class Kind { File, Environment };
  Kind kind;
  std::filesystem::path path;  // File only; a relative path is resolved when `load` runs

  static ConfigSource file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  static ConfigSource environment() { return {Kind::Environment, {}}; }
};

class ConfigManager {
 public:
  // No sources and an empty store.
  ConfigManager();
  // config/qrn.yaml, qrn.yml, qrn.toml, qrn.json under the working directory (when it is
  // known), then the environment, loaded; a failed load leaves the store empty.
  static ConfigManager new_default();

  void add_file_source(std::filesystem::path path) { sources_.push_back(ConfigSource::file(std::move(path))); }
  void add_environment_source() { sources_.push_back(ConfigSource::environment()); }
  const std::vector<ConfigSource>& sources() const { return sources_; }

  // Rebuilds the store. A file that exists but cannot be read as UTF-8 text ends the load with
  // an Io error naming the file and leaves the store as it was; missing, unknown or unparsable
  // files add nothing, nor do pipes, sockets, devices, files past 4 MiB (sources::kMaxFileBytes)
  // and files past what the files before them left of 6 MiB (sources::kMaxTotalFileBytes),
  // which are not read.
  // With a reload callback installed, it is called once for every file source handled (also
  // a missing or unparsable one), before the store is replaced.
  Status load();

  // Installs the reload callback (none by default). Copies made from then on share it, as
  // they share the store.
  using ReloadCallback = std::function<void()>;
  void set_reload_callback(ReloadCallback callback) { on_reload_ = std::move(callback); }
  bool has_reload_callback() const { return bool(on_reload_); }

  // A copy of the store (empty if its lock is poisoned), and a single value, each taken under
  // the read lock.
  Config config() const;
  std::optional<std::string> get(std::string_view key) const;

 private:
  std::vector<ConfigSource> sources_;
  std::shared_ptr<GuardedLock<Config>> store_;
  ReloadCallback on_reload_;
};

}  // namespace zolk::config

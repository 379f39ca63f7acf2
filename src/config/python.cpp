// The Python face of the configuration store (ZOLKConfig) and manager (ZOLKConfigManager).
// Covered by tests/python/test_config.py.
#include "config/config.h"
#include "py/binders.h"

namespace zolk {

void bind_config(py::Registry& r) {
  r.cls<Config>("ZOLKConfig",
                "Basic configuration storage with typed access methods. A flat map of dotted keys to "
                "text values, independent of every configuration manager.")
      .init("ZOLKConfig()", [] { return Config(); })
      .method("get($self, key)", [](const Config& c, std::string_view key) -> py::Object {
        // The value straight from the map into a new str, without an intermediate copy.
        const std::string* v = c.find(key);
        return v ? py::Object::steal(py::cast_str(*v)) : py::Object::borrow(Py_None);
      }, "The value of `key`, or None.")
      .method("set($self, key, value)", [](Config& c, std::string key, std::string value) {
        c.set(std::move(key), std::move(value));
      }, "Inserts the pair or replaces the value of an existing key.")
      .method("contains($self, key)", [](const Config& c, std::string_view key) { return c.contains(key); },
              "True when the key is present.")
      .method("len($self)", [](const Config& c) { return c.size(); }, "The number of keys.")
      .method("keys($self)", [](const Config& c) {
        std::vector<std::string> out;
        out.reserve(c.size());
        for (const auto& [k, v] : c.values()) out.push_back(k);
        return out;
      }, "Every key, in the store's internal order.")
      .method("values($self)", [](const Config& c) {
        std::vector<std::string> out;
        out.reserve(c.size());
        for (const auto& [k, v] : c.values()) out.push_back(v);
        return out;
      }, "Every value, in the same order as keys().")
      .method("get_f64($self, key)", [](const Config& c, std::string_view key) { return c.get_f64(key); },
              "The value read as a float (trimmed; sign, digits, point, exponent, inf, nan), or None.")
      .method("get_usize($self, key)", [](const Config& c, std::string_view key) { return c.get_u64(key); },
              "The value read as an unsigned 64-bit integer (trimmed; optional plus, digits), or None.");

  r.cls<ConfigManager>("ZOLKConfigManager",
                       "Configuration sources (files, the environment) and the store they load into. "
                       "Loading happens in the application builder; a manager made here stays empty.")
      .init("ZOLKConfigManager()", [] { return ConfigManager(); })
      .method("add_file_source($self, path)", [](ConfigManager& m, std::string path) {
        m.add_file_source(std::move(path));
      }, "Appends a configuration file (YAML, TOML or JSON by its extension).")
      .method("add_environment_source($self)", [](ConfigManager& m) { m.add_environment_source(); },
              "Appends the ZOLK_ environment variables as a source.")
      .method("get($self, key)", [](const ConfigManager& m, std::string_view key) { return m.get(key); },
              "The value of `key` in the loaded store, or None.");
}

}  // namespace zolk

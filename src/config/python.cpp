// The Python face of the configuration store (ZOLKConfig) and manager (ZOLKConfigManager).
// Covered by tests/python/test_config.py.
#include "config/config.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

// A ZOLKConfig object: the store, and a dict from key str to value str of what Python has
// read. A str is immutable, so handing out the same object is the same to callers as a fresh
// copy, and a repeated `get` with an exact str key costs one dict probe with the key's cached
// hash instead of hashing, a map probe and an allocation (bench/config_get.py). `set` drops
// the key's entry. Only Python touches this object, always under the interpreter lock.
class ConfigObject {
 public:
  ConfigObject() : read_(py::Object::steal(PyDict_New())) {}
  // Copies would share the memo and could then serve each other's replaced values.
  ConfigObject(const ConfigObject&) = delete;
  ConfigObject(ConfigObject&&) = default;

  const config::Config& store() const { return store_; }

  py::Checked<py::Object> get(PyObject* key) {
    if (PyUnicode_CheckExact(key) && read_) {
      if (PyObject* hit = PyDict_GetItemWithError(read_.get(), key)) return py::Object::borrow(hit);
      if (PyErr_Occurred()) return py::Object();
    }
    std::string_view k;
    if (py::Load r = py::load_str(key, k); r != py::Load::Ok) {
      if (r == py::Load::Raised) return py::Object();
      return py::type_error("argument 'key': " + py::mismatch_text(key, "str"));
    }
    const std::string* v = store_.find(k);
    if (!v) return py::Object::borrow(Py_None);
    py::Object str = py::Object::steal(py::cast_str(*v));
    if (str && PyUnicode_CheckExact(key) && read_ && PyDict_SetItem(read_.get(), key, str.get()) < 0) PyErr_Clear();
    return str;
  }

  bool set(std::string key, std::string value) {
    if (read_ && store_.contains(key)) {
      py::Object k = py::Object::steal(py::cast_str(key));
      if (!k || (PyDict_DelItem(read_.get(), k.get()) < 0 && !PyErr_ExceptionMatches(PyExc_KeyError))) return false;
      PyErr_Clear();
    }
    store_.set(std::move(key), std::move(value));
    return true;
  }

 private:
  config::Config store_;
  py::Object read_;
};

}  // namespace

void bind_config(py::Registry& r) {
  r.cls<ConfigObject>("ZOLKConfig",
                "Basic configuration storage with typed access methods. A flat map of dotted keys to "
                "text values, independent of every configuration manager.")
      .init("ZOLKConfig()", [] { return ConfigObject(); })
      .method("get($self, key)", [](ConfigObject& c, py::Object key) { return c.get(key.get()); },
              "The value of `key`, or None.")
      .method("set($self, key, value)", [](ConfigObject& c, std::string key, std::string value) -> py::Object {
        if (!c.set(std::move(key), std::move(value))) return py::Object();  // the error is set
        return py::Object::borrow(Py_None);
      }, "Inserts the pair or replaces the value of an existing key.")
      .method("contains($self, key)", [](const ConfigObject& o, std::string_view key) { return o.store().contains(key); },
              "True when the key is present.")
      .method("len($self)", [](const ConfigObject& o) { return o.store().size(); }, "The number of keys.")
      .method("keys($self)", [](const ConfigObject& o) {
        std::vector<std::string> out;
        out.reserve(o.store().size());
        for (const auto& [k, v] : o.store().values()) out.push_back(k);
        return out;
      }, "Every key, in the store's internal order.")
      .method("values($self)", [](const ConfigObject& o) {
        std::vector<std::string> out;
        out.reserve(o.store().size());
        for (const auto& [k, v] : o.store().values()) out.push_back(v);
        return out;
      }, "Every value, in the same order as keys().")
      .method("get_f64($self, key)", [](const ConfigObject& o, std::string_view key) { return o.store().get_f64(key); },
              "The value read as a float (trimmed; sign, digits, point, exponent, inf, nan), or None.")
      .method("get_usize($self, key)", [](const ConfigObject& o, std::string_view key) { return o.store().get_u64(key); },
              "The value read as an unsigned 64-bit integer (trimmed; optional plus, digits), or None.");

  r.cls<config::ConfigManager>("ZOLKConfigManager",
                       "Configuration sources (files, the environment) and the store they load into. "
                       "Loading happens in the application builder; a manager made here stays empty.")
      .init("ZOLKConfigManager()", [] { return config::ConfigManager(); })
      .method("add_file_source($self, path)", [](config::ConfigManager& m, std::string path) {
        m.add_file_source(std::move(path));
      }, "Appends a configuration file (YAML, TOML or JSON by its extension).")
      .method("add_environment_source($self)", [](config::ConfigManager& m) { m.add_environment_source(); },
              "Appends the ZOLK_ environment variables as a source.")
      .method("get($self, key)", [](const config::ConfigManager& m, std::string_view key) { return m.get(key); },
              "The value of `key` in the loaded store, or None.");
}

}  // namespace zolk

// The Python face of the cache: the entry and statistics records, the manager and its
// events, the settings and the cache module. Covered by tests/python/test_cache.py.
#include "cache/module.h"
#include "platform/log_facade.h"
#include "py/bind/bind.h"
#include "py/bind/blocking.h"

#include <datetime.h>  // after Python.h, which py/bind/bind.h brings in

namespace zolk::py {

// timedelta <-> Duration. A negative timedelta is refused with ValueError.
template <>
struct Caster<cache::Duration> {
  static bool ready() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
  }
  static Load load(PyObject* o, cache::Duration& out, std::string&) {
    if (!ready()) return Load::Raised;
    if (!PyDelta_Check(o)) return Load::Mismatch;
    const long long days = PyDateTime_DELTA_GET_DAYS(o);
    if (days < 0) {
      PyErr_SetString(PyExc_ValueError, "negative timedelta cannot be converted to a duration");
      return Load::Raised;
    }
    out.secs = uint64_t(days) * 86400 + uint64_t(PyDateTime_DELTA_GET_SECONDS(o));
    out.nanos = uint32_t(PyDateTime_DELTA_GET_MICROSECONDS(o)) * 1000;
    return Load::Ok;
  }
  static PyObject* cast(const cache::Duration& d) {
    if (!ready()) return nullptr;
    if (d.secs / 86400 > 999'999'999) {
      PyErr_SetString(PyExc_OverflowError, "duration too large to convert to a timedelta");
      return nullptr;
    }
    return PyDelta_FromDSU(int(d.secs / 86400), int(d.secs % 86400), int(d.nanos / 1000));
  }
  static const char* name() { return "timedelta"; }
};

// A float from any object the interpreter turns into one (int, Decimal, Fraction...); the
// interpreter's TypeError message is kept for the argument error.
struct AnyFloat {
  double value = 0.0;
};

template <>
struct Caster<AnyFloat> {
  static Load load(PyObject* o, AnyFloat& out, std::string& why) {
    out.value = PyFloat_AsDouble(o);
    if (out.value != -1.0 || !PyErr_Occurred()) return Load::Ok;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Load::Raised;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Object text = Object::steal(value ? PyObject_Str(value) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!message) return Load::Raised;
    why = message;
    return Load::Mismatch;
  }
  static PyObject* cast(AnyFloat f) { return PyFloat_FromDouble(f.value); }
  static const char* name() { return "float"; }
};

// A str argument seen both ways: its UTF-8 text for the cache, and the object itself, whose
// cached hash finds it in a dict.
struct KeyText {
  PyObject* object = nullptr;
  std::string_view text;
};

template <>
struct Caster<KeyText> {
  static Load load(PyObject* o, KeyText& out, std::string&) {
    out.object = o;
    return load_str(o, out.text);
  }
  static const char* name() { return "str"; }
};

}  // namespace zolk::py

namespace zolk {
namespace {

using cache::CacheConfig;
using cache::CacheEvent;
using cache::CacheManager;
using cache::CacheModule;
using cache::CacheStats;
using cache::CachedValue;

// Python's calls run inline on the in-process backend, which never waits; inside a running
// loop (a lifecycle's callback) they are refused all the same, as every blocking call is.
py::Raise cache_error(const Error& e) { return py::runtime_error("Cache error: " + e.display()); }

template <class T>
py::Checked<T> or_cache_error(Result<T> r) {
  if (!r.ok()) return cache_error(r.error());
  return std::move(r).value();
}
py::Checked<void> or_cache_error(Status s) {
  if (!s.ok()) return cache_error(s.error());
  return {};
}

// The value read last; the str returned to Python is made from it. One buffer serves every
// call: they all hold the interpreter lock from the read until the str exists.
std::string& read_buffer() {
  static auto* buffer = new std::string();
  return *buffer;
}

Task<Result<CacheModule>> build_module(CacheConfig config) {
  co_return co_await CacheModule::build(std::move(config));
}

size_t event_index(const CacheEvent& e) { return size_t(e.kind); }

void bind_records(py::Registry& r) {
  r.cls<CachedValue>("ZOLKCachedValue",
                     "Cached value wrapper with TTL and LRU support. It holds the value as a string, an optional "
                     "expiration timestamp and an optional last access timestamp, both in UNIX epoch seconds.")
      .init("ZOLKCachedValue(value, ttl_seconds)",
            [](std::string value, std::optional<uint64_t> ttl) { return CachedValue(std::move(value), ttl); })
      .static_method("default()", [] { return CachedValue(); }, "An empty value that never expires.")
      .method("is_expired($self)", &CachedValue::is_expired, "True from the second named by expires_at on.")
      .method("touch($self)", &CachedValue::touch, "Sets last_accessed to now.")
      .prop_rw("value", &CachedValue::value)
      .prop_doc("The cached value as a string")
      .prop_rw("expires_at", &CachedValue::expires_at)
      .prop_doc("Optional expiration timestamp (UNIX epoch seconds)\nIf None, the value never expires based on TTL")
      .prop_rw("last_accessed", &CachedValue::last_accessed)
      .prop_doc("Optional last access timestamp (UNIX epoch seconds)\nUsed for LRU-based cache eviction policies");

  r.cls<CacheStats>("ZOLKCacheStats", "Cache statistics")
      .init("ZOLKCacheStats()", [] { return CacheStats(); })
      .static_method("default_stats()", [] { return CacheStats(); })
      .prop_rw("hits", &CacheStats::hits)
      .prop_rw("misses", &CacheStats::misses)
      .prop_rw("entries", &CacheStats::entries)
      .prop_rw("memory_usage_bytes", &CacheStats::memory_usage_bytes)
      .prop_rw(
          "avg_hit_rate", [](const CacheStats& s) { return s.avg_hit_rate; },
          [](CacheStats& s, py::AnyFloat rate) { s.avg_hit_rate = rate.value; })
      .prop_rw("hit_count", &CacheStats::hit_count)
      .prop_rw("miss_count", &CacheStats::miss_count)
      .prop_rw("eviction_count", &CacheStats::eviction_count);
}

// A ZOLKCacheManager: the manager over its own in-process backend, which nothing but this
// object can reach, and a memo of the strs Python has read from it. A str is immutable, so
// handing out the one made at the first read is the same to callers as a fresh copy, and a
// repeated get costs one dict probe with the key's cached hash: no map locks, no copy, no new
// str (bench/cache.py). The memo holds key -> value str for an entry without a lifetime and
// key -> (value str, expires_at) for one with; a memo entry is dropped by any set or delete
// of its key, all of them by clear and cleanup_expired, and one found expired is dropped and
// read through the backend, which counts the miss and removes the entry. Hits answered here
// are counted in a plain integer and handed to the backend before statistics are read. While
// the log facade has a sink every read goes to the backend, which writes its lines. Only
// Python touches this object, always under the interpreter lock.
//
// Python code can run between a backend read and the memo's store of its str: making the
// memo entry may start a garbage collection, whose finalizers may write the same key, or
// wait and let another thread write it. A store after such a write would serve the older
// value until the key's next write. So every set, delete, clear and cleanup counts itself in
// writes_ first, and a read stores its str only if the count is still the one it read
// before the backend read.
class ManagerObject {
 public:
  ManagerObject() : manager_(CacheManager::in_memory()), memo_(py::Object::steal(PyDict_New())) {}
  ManagerObject(const ManagerObject&) = delete;
  ManagerObject(ManagerObject&&) = default;

  py::Checked<py::Object> get(const py::KeyText& key) {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    if (PyObject* value = recalled(key.object)) {
      ++memo_hits_;
      return py::Object::borrow(value);
    }
    const uint64_t writes_before = writes_;
    CacheManager::Found found;
    // Read in place rather than moved into a Checked: the hot path copies nothing.
    const Result<std::optional<std::string_view>> got = manager_.get_now(key.text, read_buffer(), &found);
    if (!got.ok()) return cache_error(got.error());
    if (!got.value()) return py::Object::borrow(Py_None);
    // A value this manager stored as plain ASCII becomes a str without a decoding pass.
    const std::string_view text = *got.value();
    py::Object str = py::Object::steal(found.ascii ? py::cast_ascii_str(text) : py::cast_str(text));
    if (str) remember(key.object, str.get(), found.expires_at, writes_before);
    return str;
  }

  py::Checked<void> set(const py::KeyText& key, std::string_view value, std::optional<uint64_t> ttl) {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    ++writes_;
    forget(key);
    return or_cache_error(manager_.set_now(key.text, value, ttl));
  }

  py::Checked<bool> delete_(const py::KeyText& key) {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    ++writes_;
    forget(key);
    return or_cache_error(manager_.delete_now(key.text));
  }

  py::Checked<void> clear() {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    ++writes_;
    if (memo_) PyDict_Clear(memo_.get());
    return or_cache_error(manager_.clear_now());
  }

  py::Checked<CacheStats> stats() {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    manager_.count_hits(std::exchange(memo_hits_, 0));
    return manager_.stats_now();
  }

  py::Checked<size_t> cleanup_expired() {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    ++writes_;
    if (memo_) PyDict_Clear(memo_.get());
    return or_cache_error(manager_.cleanup_expired_now());
  }

  py::Checked<bool> exists(std::string_view key) const {
    if (auto refusal = py::refuse_blocking()) return *refusal;
    return manager_.exists_now(key);
  }

 private:
  // The memo's str for the key while its entry lives, else null (with no error set).
  PyObject* recalled(PyObject* key) {
    if (!memo_ || !PyUnicode_CheckExact(key) || platform::log_enabled()) return nullptr;
    PyObject* held = PyDict_GetItemWithError(memo_.get(), key);  // an exact str's hash cannot fail
    if (!held || PyUnicode_CheckExact(held)) return held;
    const uint64_t expires_at = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(held, 1));
    if (cache::now_seconds() < expires_at) return PyTuple_GET_ITEM(held, 0);
    if (PyDict_DelItem(memo_.get(), key) < 0) PyErr_Clear();
    return nullptr;
  }

  // Stores the key's str unless a write came since `writes_before` (see the class comment).
  // Nothing between the check and the store runs Python code: the key is an exact str and
  // the entry it may replace a str or a tuple of a str and an int.
  void remember(PyObject* key, PyObject* value, std::optional<uint64_t> expires_at, uint64_t writes_before) {
    if (!memo_ || !PyUnicode_CheckExact(key)) return;
    py::Object entry = expires_at ? py::Object::steal(Py_BuildValue("(OK)", value, (unsigned long long)*expires_at))
                                  : py::Object::borrow(value);
    if (!entry) return PyErr_Clear();
    if (writes_ != writes_before) return;
    if (PyDict_SetItem(memo_.get(), key, entry.get()) < 0) PyErr_Clear();
  }

  // Drops the key's memo entry; a str subclass is looked up by an exact str of its text.
  void forget(const py::KeyText& key) {
    if (!memo_ || PyDict_GET_SIZE(memo_.get()) == 0) return;
    py::Object exact = PyUnicode_CheckExact(key.object) ? py::Object::borrow(key.object)
                                                        : py::Object::steal(py::cast_str(key.text));
    if (!exact || PyDict_DelItem(memo_.get(), exact.get()) < 0) PyErr_Clear();
  }

  CacheManager manager_;
  py::Object memo_;  // null only when the dict could not be made: every read then goes to the backend
  uint64_t memo_hits_ = 0;  // answered from the memo, not yet added to the backend's count
  uint64_t writes_ = 0;     // sets, deletes, clears and cleanups begun, for remember's check
};

void bind_manager(py::Registry& r) {
  using Key = const py::KeyText&;
  r.cls<ManagerObject>("ZOLKCacheManager",
                       "Cache manager over a new in-process cache. Values are stored as JSON text; writes, deletes "
                       "and clears are announced as cache events.")
      .init("ZOLKCacheManager()", [] { return ManagerObject(); })
      .method("get($self, key)", [](ManagerObject& m, Key key) { return m.get(key); })
      .method("set($self, key, value, ttl_seconds)",
              [](ManagerObject& m, Key key, std::string_view value, std::optional<uint64_t> ttl) {
                return m.set(key, value, ttl);
              })
      .method("delete($self, key)", [](ManagerObject& m, Key key) { return m.delete_(key); })
      .method("exists($self, key)", [](const ManagerObject& m, std::string_view key) { return m.exists(key); })
      .method("clear($self)", [](ManagerObject& m) { return m.clear(); })
      .method("stats($self)", [](ManagerObject& m) { return m.stats(); })
      .method("cleanup_expired($self)", [](ManagerObject& m) { return m.cleanup_expired(); });
}

void bind_events(py::Registry& r) {
  auto base = r.data_enum<CacheEvent>(
      "ZOLKCacheEvent",
      "Cache event for invalidation: Invalidate(key), InvalidatePattern(pattern) or Clear(). Each variant is a "
      "class of its own (ZOLKCacheEvent.Invalidate is ZOLKCacheEvent_Invalidate).",
      &event_index);
  r.variant(base, "Invalidate", size_t(CacheEvent::Kind::Invalidate), "ZOLKCacheEvent_Invalidate(key)",
            [](std::string key) { return CacheEvent{CacheEvent::Kind::Invalidate, std::move(key)}; })
      .named_fields({"key"}, [](const CacheEvent& e) { return e.text; });
  r.variant(base, "InvalidatePattern", size_t(CacheEvent::Kind::InvalidatePattern),
            "ZOLKCacheEvent_InvalidatePattern(pattern)",
            [](std::string pattern) { return CacheEvent{CacheEvent::Kind::InvalidatePattern, std::move(pattern)}; })
      .named_fields({"pattern"}, [](const CacheEvent& e) { return e.text; });
  r.variant(base, "Clear", size_t(CacheEvent::Kind::Clear), "ZOLKCacheEvent_Clear()", [] { return CacheEvent{}; })
      .tuple_fields();
}

void bind_settings(py::Registry& r) {
  r.cls<CacheConfig>("ZOLKCacheConfig",
                     "Main cache configuration structure. Only backend_type and redis_url change what a cache "
                     "module builds; the other fields are carried as given.")
      .init("ZOLKCacheConfig()", [] { return CacheConfig(); })
      .static_method("default_config()", [] { return CacheConfig(); })
      .prop_rw("enabled", &CacheConfig::enabled)
      .prop_doc("Whether caching is enabled")
      .prop_rw("default_ttl_secs", &CacheConfig::default_ttl_secs)
      .prop_doc("Default time-to-live in seconds")
      .prop_rw("max_memory_mb", &CacheConfig::max_memory_mb)
      .prop_doc("Maximum memory usage in megabytes")
      .prop_rw("cleanup_interval_secs", &CacheConfig::cleanup_interval_secs)
      .prop_doc("Interval for cleaning up expired entries in seconds")
      .prop_rw("backend_type", &CacheConfig::backend_type)
      .prop_doc("Type of cache backend to use")
      .prop_rw("redis_url", &CacheConfig::redis_url)
      .prop_doc("Redis connection URL (if using Redis or Hybrid backend)")
      .prop_rw("redis_pool_size", &CacheConfig::redis_pool_size)
      .prop_doc("Redis connection pool size");

  r.enumeration<cache::BackendType>("ZOLKCacheBackendType",
                                    "Cache backend type enumeration. Memory, Redis, or Hybrid (both).",
                                    {"Memory", "Redis", "Hybrid"});

  r.cls<cache::CachePolicy>("ZOLKCachePolicy",
                            "Cache policy for individual cache entries. Lifetime, refresh on access and size limit.")
      .init("ZOLKCachePolicy()", [] { return cache::CachePolicy(); })
      .static_method("default_policy()", [] { return cache::CachePolicy(); })
      .prop_rw("ttl", &cache::CachePolicy::ttl)
      .prop_doc("Time-to-live for cache entries")
      .prop_rw("refresh_on_access", &cache::CachePolicy::refresh_on_access)
      .prop_doc("Whether to refresh TTL on access")
      .prop_rw("max_size", &cache::CachePolicy::max_size)
      .prop_doc("Maximum size for cached data in bytes");
}

void bind_module(py::Registry& r) {
  r.cls<CacheModule>("ZOLKCacheModule",
                     "Cache module: builds the backend its settings name, falling back to the in-process cache "
                     "when Redis cannot be used, and a cache manager over it.")
      .init("ZOLKCacheModule(config)",
            [](const CacheConfig& config) { return py::block_on(build_module(config)); })
      .prop_rw(
          "config", [](const CacheModule& m) { return m.config(); },
          [](CacheModule& m, CacheConfig config) { m.set_config(std::move(config)); })
      .prop_doc("Cache configuration")
      .method("get_cache_manager_status($self)", &CacheModule::status,
              "Get cache manager status for Python (Python wrapper)");
}

}  // namespace

void bind_cache(py::Registry& r) {
  bind_records(r);
  bind_manager(r);
  bind_events(r);
  bind_settings(r);
  bind_module(r);
}

}  // namespace zolk

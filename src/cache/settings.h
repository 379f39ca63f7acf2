// The cache's settings: which backend the cache module builds, the module's settings record
// and the per-entry policy record. Plain values: nothing here checks, logs or does I/O.
// Covered by tests/python/test_cache.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::cache {

enum class BackendType : uint8_t { Memory, Redis, Hybrid };

// "Memory", "Redis" or "Hybrid".
std::string_view backend_type_name(BackendType type);

// Only backend_type and redis_url change what the cache module builds; the other fields are
// carried for callers and shown to Python.
struct CacheConfig {
  bool enabled = true;
  uint64_t default_ttl_secs = 3600;
  uint64_t max_memory_mb = 512;
  uint64_t cleanup_interval_secs = 300;
  BackendType backend_type = BackendType::Memory;
  std::string redis_url = "redis://127.0.0.1:6379";
  size_t redis_pool_size = 10;
};

// A span of time as whole seconds and the nanoseconds past them.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

// Describes how one entry should be held; no cache operation reads it.
struct CachePolicy {
  std::optional<Duration> ttl = Duration{3600, 0};
  bool refresh_on_access = false;
  std::optional<size_t> max_size;
};

}  // namespace zolk::cache

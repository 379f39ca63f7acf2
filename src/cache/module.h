// The cache module: builds the backend its settings name and a cache manager over it, and
// keeps both with a copy of the settings. Covered by tests/native/cache/module_test.cpp and
// tests/python/test_cache.py.
#pragma once

#include <memory>
#include <string>

#include "cache/manager.h"
#include "cache/settings.h"
#include "platform/redis/client.h"

namespace zolk::cache {

class CacheModule {
 public:
  // Always yields a module: when the Redis backend cannot be made, a warning goes to the
  // facade (target zolk::cache) and the module runs over the in-process backend instead.
  // The warning shows the Redis URL without its user and password. `redis` sets the Redis
  // connection's time limits and back-off (the defaults, except in tests).
  static Task<CacheModule> build(CacheConfig config, platform::redis::ClientOptions redis = {});

  const CacheConfig& config() const { return config_; }
  // Replaces the stored settings only; the backend and the manager stay as built.
  void set_config(CacheConfig config) { config_ = std::move(config); }
  // "Cache manager initialized with backend: {}" with the configured type's name.
  std::string status() const;
  const std::shared_ptr<CacheManager>& manager() const { return manager_; }

 private:
  CacheModule(CacheConfig config, std::shared_ptr<CacheManager> manager)
      : config_(std::move(config)), manager_(std::move(manager)) {}
  CacheConfig config_;
  std::shared_ptr<CacheManager> manager_;
};

}  // namespace zolk::cache

// The cache module's choice of backend, with the fall-back to the in-process one, and the
// settings' names. Covered by tests/native/cache/module_test.cpp.
#include "cache/module.h"

#include <fmt/format.h>

#include "platform/log_facade.h"

namespace zolk::cache {
namespace {

void warn(const std::string& message) { platform::log_event(platform::LogLevel::Warn, "zolk::cache", message); }

// TODO(#14): connect the Redis backend here; until it exists every Redis attempt fails and
// the module falls back to the in-process backend as it does for an unreachable server.
Task<Result<std::shared_ptr<Cache>>> connect_redis(const std::string&) {
  co_return Error::other("the Redis cache backend is not part of this build");
}

Task<std::shared_ptr<Cache>> choose_backend(const CacheConfig& config) {
  switch (config.backend_type) {
    case BackendType::Memory: break;
    case BackendType::Redis: {
      Result<std::shared_ptr<Cache>> redis = co_await connect_redis(config.redis_url);
      if (redis.ok()) co_return std::move(redis).value();
      warn(fmt::format("Failed to create Redis cache ({}): {}. Falling back to memory backend", config.redis_url,
                       redis.error().display()));
      break;
    }
    case BackendType::Hybrid: {
      // The memory tier is made first and dropped when the Redis tier fails.
      auto memory_tier = std::make_shared<backends::MemoryCache>();
      Result<std::shared_ptr<Cache>> redis = co_await connect_redis(config.redis_url);
      // TODO(#14): on success, the two-tier backend over memory_tier and the Redis tier.
      if (!redis.ok())
        warn(fmt::format("Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                         config.redis_url, redis.error().display()));
      break;
    }
  }
  co_return std::make_shared<backends::MemoryCache>();
}

}  // namespace

std::string_view backend_type_name(BackendType type) {
  switch (type) {
    case BackendType::Memory: return "Memory";
    case BackendType::Redis: return "Redis";
    case BackendType::Hybrid: return "Hybrid";
  }
  return "Memory";
}

Task<CacheModule> CacheModule::build(CacheConfig config) {
  std::shared_ptr<Cache> backend = co_await choose_backend(config);
  co_return CacheModule(std::move(config), std::make_shared<CacheManager>(std::move(backend)));
}

std::string CacheModule::status() const {
  return fmt::format("Cache manager initialized with backend: {}", backend_type_name(config_.backend_type));
}

}  // namespace zolk::cache

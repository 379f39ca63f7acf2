// The cache module's choice of backend, with the fall-back to the in-process one, and the
// settings' names. Covered by tests/native/cache/module_test.cpp.
#include "cache/module.h"

#include <fmt/format.h>

#include "cache/backends/hybrid.h"
#include "cache/backends/redis.h"
#include "platform/log_facade.h"
#include "platform/text.h"

namespace zolk::cache {
namespace {

using backends::HybridCache;
using backends::MemoryCache;
using backends::RedisCache;

void warn(const std::string& message) { platform::log_event(platform::LogLevel::Warn, "zolk::cache", message); }

Task<std::shared_ptr<Cache>> choose_backend(const CacheConfig& config, platform::redis::ClientOptions options) {
  switch (config.backend_type) {
    case BackendType::Memory: break;
    case BackendType::Redis: {
      Result<std::shared_ptr<RedisCache>> redis = co_await RedisCache::connect(config.redis_url, options);
      if (redis.ok()) co_return std::move(redis).value();
      warn(fmt::format("Failed to create Redis cache ({}): {}. Falling back to memory backend",
                       platform::redact_url(config.redis_url), redis.error().display()));
      break;
    }
    case BackendType::Hybrid: {
      // The memory tier is made first and dropped when the Redis tier fails.
      auto memory_tier = std::make_shared<MemoryCache>();
      Result<std::shared_ptr<RedisCache>> redis = co_await RedisCache::connect(config.redis_url, options);
      if (redis.ok()) co_return std::make_shared<HybridCache>(std::move(memory_tier), std::move(redis).value());
      warn(fmt::format("Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend",
                       platform::redact_url(config.redis_url), redis.error().display()));
      break;
    }
  }
  co_return std::make_shared<MemoryCache>();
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

Task<CacheModule> CacheModule::build(CacheConfig config, platform::redis::ClientOptions redis) {
  std::shared_ptr<Cache> backend = co_await choose_backend(config, redis);
  co_return CacheModule(std::move(config), std::make_shared<CacheManager>(std::move(backend)));
}

std::string CacheModule::status() const {
  return fmt::format("Cache manager initialized with backend: {}", backend_type_name(config_.backend_type));
}

}  // namespace zolk::cache

// Which backend class a backend type names.
#include "cache/backend.h"

#include "cache/backends/hybrid.h"
#include "cache/backends/memory.h"
#include "cache/backends/redis.h"

namespace zolk::cache {

std::shared_ptr<Cache> memory_backend() { return std::make_shared<backends::MemoryCache>(); }

Task<Result<std::shared_ptr<Cache>>> open_backend(BackendType type, std::string_view redis_url,
                                                  platform::redis::ClientOptions options) {
  switch (type) {
    case BackendType::Memory: break;
    case BackendType::Redis: {
      Result<std::shared_ptr<backends::RedisCache>> redis = co_await backends::RedisCache::connect(redis_url, options);
      if (!redis) co_return std::move(redis).error();
      co_return std::shared_ptr<Cache>(std::move(redis).value());
    }
    case BackendType::Hybrid: {
      // The in-process tier is made first and dropped when the Redis tier fails.
      Result<std::shared_ptr<backends::HybridCache>> both = co_await backends::HybridCache::connect(redis_url, options);
      if (!both) co_return std::move(both).error();
      co_return std::shared_ptr<Cache>(std::move(both).value());
    }
  }
  co_return memory_backend();
}

}  // namespace zolk::cache

// The cache module's choice of backend, with the fall-back to the in-process one, and the
// settings' names. Covered by tests/native/cache/module_test.cpp.
#include "cache/module.h"

#include <fmt/format.h>

#include "cache/backend.h"
#include "platform/log_facade.h"
#include "platform/text.h"

namespace zolk::cache {
namespace {

void warn(const std::string& message) { platform::log_event(platform::LogLevel::Warn, "zolk::cache", message); }

// The backend the settings name, or the in-process one with a warning when Redis cannot be
// used.
Task<std::shared_ptr<Cache>> choose_backend(const CacheConfig& config, platform::redis::ClientOptions options) {
  Result<std::shared_ptr<Cache>> opened = co_await open_backend(config.backend_type, config.redis_url, options);
  if (opened) co_return std::move(opened).value();
  const std::string url = platform::redact_url(config.redis_url);
  if (config.backend_type == BackendType::Hybrid)
    warn(fmt::format("Failed to create hybrid cache backend (Redis URL: {}): {}. Falling back to memory backend", url,
                     opened.error().display()));
  else
    warn(fmt::format("Failed to create Redis cache ({}): {}. Falling back to memory backend", url,
                     opened.error().display()));
  co_return memory_backend();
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

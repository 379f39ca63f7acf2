// Building the authentication module, and its two token operations.
#include "auth/module.h"

#include <fmt/format.h>

#include "cache/backend.h"

namespace zolk::auth {
namespace {

template <class T, class... A>
AuthModule::Locked<T> locked(A&&... args) {
  return {std::make_shared<T>(std::forward<A>(args)...), std::make_shared<platform::runtime::AsyncRwLock>()};
}

// Only the Redis type leaves the process: Memory and Hybrid both give an in-process cache.
Task<Result<std::shared_ptr<cache::Cache>>> token_cache_for(const AuthConfig& config) {
  const cache::BackendType type =
      config.oauth_cache_backend_type == cache::BackendType::Redis ? cache::BackendType::Redis : cache::BackendType::Memory;
  // A Redis connection lives on the client's own loop, so it outlives the constructor's call.
  Result<std::shared_ptr<cache::Cache>> opened = co_await cache::open_backend(type, config.oauth_cache_redis_url);
  if (!opened) co_return Error::other(fmt::format("Failed to create Redis cache for OAuth: {}", opened.error().display()));
  co_return std::move(opened).value();
}

}  // namespace

Task<Result<AuthModule>> AuthModule::create(AuthConfig config) {
  if (config.jwt_secret.empty()) co_return Error(ErrorKind::InvalidInput, kEmptyJwtSecret);
  AuthModule m;
  m.jwt_ = std::make_shared<JwtManager>(JwtManager::create(config.jwt_secret, config.jwt_expiry_secs));
  m.session_manager_ = locked<SessionManager>(config.session_timeout_secs);
  m.permission_manager_ = locked<PermissionManager>();
  Result<std::shared_ptr<cache::Cache>> token_cache = co_await token_cache_for(config);
  if (!token_cache) co_return std::move(token_cache).error();
  m.oauth_manager_ = locked<OAuthManager>(std::move(token_cache).value());
  m.revocation_list_ = std::make_shared<RevocationList>();
  m.config_ = std::move(config);
  co_return std::move(m);
}

bool AuthModule::validate_jwt_token(std::string_view token) const {
  return jwt_->validate_token(token).ok() && !revocation_list_->is_revoked(token);
}

Result<std::string> AuthModule::generate_test_token(std::string_view subject, std::vector<std::string> roles,
                                                    std::vector<std::string> permissions) const {
  return jwt_->generate_token(subject, std::move(roles), std::move(permissions));
}

}  // namespace zolk::auth

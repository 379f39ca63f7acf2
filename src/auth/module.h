// The authentication module: one JWT manager, session manager, permission manager, OAuth
// manager (over the token cache its settings choose) and revocation list, built from one
// settings record and fixed afterwards. Covered by tests/native/auth/module_test.cpp and
// tests/python/test_oauth.py.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.h"
#include "auth/oauth.h"
#include "auth/permissions.h"
#include "auth/revocation.h"
#include "auth/sessions.h"
#include "cache/settings.h"
#include "core/error.h"
#include "platform/runtime/async_rwlock.h"

namespace zolk::auth {

// No field has a default and none is read from the environment. The three switches are only
// reported back; `oauth_providers` is reported too and registers nothing.
struct AuthConfig {
  std::string jwt_secret;  // never empty (checked by AuthModule::create); never shown
  std::vector<std::string> oauth_providers;
  std::string oauth_cache_redis_url;  // read only for the Redis backend
  uint64_t jwt_expiry_secs = 0;
  uint64_t session_timeout_secs = 0;
  bool enabled = false;
  bool enable_api_keys = false;
  bool enable_session_auth = false;
  cache::BackendType oauth_cache_backend_type = cache::BackendType::Memory;
};

// The refusal of an empty JWT secret.
inline constexpr const char* kEmptyJwtSecret = "jwt_secret must not be empty";

// After construction nothing changes; any number of threads may validate and issue tokens
// at once. The managers kept behind locks are held for callers to come: the module's own
// operations take none of them.
class AuthModule {
 public:
  template <class T>
  struct Locked {
    std::shared_ptr<T> value;
    std::shared_ptr<platform::runtime::AsyncRwLock> lock;
  };

  // Builds the five services in order. The Redis backend connects here; its failure is Other
  // "Failed to create Redis cache for OAuth: {}" with the cache's error, and nothing is kept.
  // An empty JWT secret is refused first, with InvalidInput kEmptyJwtSecret.
  static Task<Result<AuthModule>> create(AuthConfig config);

  const AuthConfig& config() const { return config_; }
  uint64_t jwt_expiry_secs() const { return jwt_->expiry_secs(); }

  // False for every token the JWT manager refuses, and for a revoked one.
  bool validate_jwt_token(std::string_view token) const;
  // A token for the subject, issued now and valid for the configured lifetime.
  Result<std::string> generate_test_token(std::string_view subject, std::vector<std::string> roles,
                                          std::vector<std::string> permissions) const;

  const std::shared_ptr<RevocationList>& revocation_list() const { return revocation_list_; }
  const Locked<OAuthManager>& oauth_manager() const { return oauth_manager_; }

 private:
  AuthModule() = default;

  AuthConfig config_;
  std::shared_ptr<JwtManager> jwt_;
  Locked<SessionManager> session_manager_;
  Locked<PermissionManager> permission_manager_;
  Locked<OAuthManager> oauth_manager_;
  std::shared_ptr<RevocationList> revocation_list_;
};

}  // namespace zolk::auth

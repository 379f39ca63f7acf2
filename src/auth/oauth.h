// The OAuth 2.0 authorization-code client: provider settings, the token and user records, and
// the manager with its provider registry, the authorization URL and the four exchanges with a
// provider (code, refresh, user information, revocation). Nothing is logged; no secret or
// token appears in an error text. Covered by tests/native/auth/oauth_test.cpp and
// tests/python/test_oauth.py (against a stub identity provider).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/contract.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/http/client.h"

namespace zolk::auth {

struct OAuthProvider {
  std::string id;
  std::string name;
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::vector<std::string> scopes;
  bool enabled = false;
};

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<int64_t> expires_in;  // a lifetime in seconds, as the provider sent it
};

struct OAuthUserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::string provider;  // the identifier the caller asked with
};

// Where every authorization URL sends the browser back; not configurable.
inline constexpr const char* kOAuthCallbackUrl = "http://localhost:8080/auth/callback";

// Limits of every exchange with a provider: 10 s to connect, 30 s in all (the reply body
// included), and 1 MiB of reply body, far more than any token or user record needs.
inline constexpr platform::http::Limits kOAuthLimits{};

// The manager holds a shared token cache that no operation uses yet, and a registry of
// providers behind an asynchronous reader-writer lock: lookups and exchanges read it (an
// exchange for its whole duration, the wait for the provider included); registering,
// enabling and disabling write it and so wait for running exchanges. Operations may be driven
// from several coroutines at once; the exchanges block their loop's thread while the
// provider answers. Copies are not offered: a manager is moved or shared.
class OAuthManager {
 public:
  explicit OAuthManager(std::shared_ptr<cache::Cache> token_cache);
  ~OAuthManager();
  OAuthManager(OAuthManager&&) noexcept;
  OAuthManager& operator=(OAuthManager&&) noexcept;

  // Stores a copy under its id, replacing any earlier provider of that id whole. Always true.
  Task<bool> register_provider(OAuthProvider provider);
  Task<std::optional<OAuthProvider>> get_provider(std::string provider_id);
  Task<std::vector<OAuthProvider>> list_providers();  // in no particular order
  // True when a provider has that id, whatever its flag was.
  Task<bool> enable_provider(std::string provider_id);
  Task<bool> disable_provider(std::string provider_id);

  // The address to send a user's browser to, or nothing for an unknown or disabled provider.
  // `state` is percent-encoded; the other parts are the provider's settings as registered.
  Task<std::optional<std::string>> get_auth_url(std::string provider_id, std::string state);

  // The exchanges give nothing for an unknown or disabled provider (nothing is sent) and for
  // a reply status outside 200 to 299 (revoke_token: false). Every failure is ExternalError
  // with the HTTP client's description or the reply's fault ("Missing access_token",
  // "Missing user id", "Missing email").
  Task<Result<std::optional<OAuthToken>>> exchange_code_for_token(std::string provider_id, std::string code,
                                                                  std::string redirect_uri);
  Task<Result<std::optional<OAuthToken>>> refresh_token(std::string provider_id, std::string refresh_token);
  Task<Result<std::optional<OAuthUserInfo>>> get_user_info(std::string provider_id, std::string access_token);
  Task<Result<bool>> revoke_token(std::string provider_id, std::string access_token);

  const std::shared_ptr<cache::Cache>& token_cache() const { return token_cache_; }

 private:
  struct Registry;
  Task<bool> set_provider_enabled(std::string provider_id, bool enabled);

  std::shared_ptr<cache::Cache> token_cache_;
  std::unique_ptr<Registry> registry_;
};

// The token record read from a token endpoint's JSON reply; ExternalError "Missing
// access_token" when the reply has no string `access_token`.
Result<OAuthToken> token_from_reply(const nlohmann::json& reply);
// The user record read from a user-information reply.
Result<OAuthUserInfo> user_from_reply(const nlohmann::json& reply, std::string_view provider_id);

}  // namespace zolk::auth

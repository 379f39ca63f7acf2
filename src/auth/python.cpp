// The Python face of authentication: the JWT manager and its two records, the revocation
// list, sessions, roles and permissions (tests/python/test_auth.py), the OAuth manager and its
// records, and the authentication module with its settings (tests/python/test_oauth.py).
//
// The session and permission managers' methods that would change or search them are not
// offered yet: each converts its arguments, so a wrong type still raises TypeError, and then
// raises RuntimeError with a fixed text.
#include "auth/jwt.h"
#include "auth/module.h"
#include "auth/oauth.h"
#include "auth/permissions.h"
#include "auth/revocation.h"
#include "auth/sessions.h"
#include "cache/backend.h"
#include "py/bind/bind.h"
#include "py/bind/blocking.h"

namespace zolk {
namespace {

using auth::AuthConfig;
using auth::AuthModule;
using auth::JwtClaims;
using auth::JwtManager;
using auth::JwtValidationOptions;
using auth::OAuthManager;
using auth::OAuthProvider;
using auth::OAuthToken;
using auth::OAuthUserInfo;
using auth::Permission;
using auth::PermissionManager;
using auth::RevocationList;
using auth::RevokedTokenInfo;
using auth::Role;
using auth::Session;
using auth::SessionManager;
using TextMap = std::unordered_map<std::string, std::string>;
using OptionalText = std::optional<std::string_view>;

// Each of these texts becomes the docstring of the Python class registered with it below.
constexpr const char* kJwtManagerDoc =
    "Issues and verifies JSON Web Tokens signed with HMAC-SHA256 (HS256) under one shared "
    "secret, valid for a fixed number of seconds from their issue.";
constexpr const char* kJwtClaimsDoc =
    "The claims of a token: sub (the subject), exp (expiry) and iat (issue time) in whole seconds "
    "since the Unix epoch, roles and permissions.";
constexpr const char* kValidationOptionsDoc =
    "Validation options: validate_exp, validate_iat, required_roles and required_permissions.";
constexpr const char* kRevocationListDoc =
    "Revoked JSON Web Tokens, for logout, a password change or a security incident. Revocations "
    "are kept in memory only, at most 10000 tokens, each until its time to live is over.";
constexpr const char* kRevokedTokenInfoDoc =
    "The record of one revoked token: its identifier, owner, revocation and expiry times and reason.";
constexpr const char* kSessionDoc =
    "Tracks a user's session with metadata, expiration and custom data; identified by a UUID.";
constexpr const char* kSessionManagerDoc = "Sessions under one timeout, at most 5 per user.";
constexpr const char* kPermissionDoc = "A permission: an action allowed on a resource, identified as resource:action.";
constexpr const char* kRoleDoc = "A role: a named set of permission identifiers.";
constexpr const char* kPermissionManagerDoc =
    "Permissions, roles and users' role assignments, starting with the system roles admin and user.";

// The OAuth texts keep a summary line, a blank line and a body, so Python's help shows the first
// line as the summary.
constexpr const char* kOAuthProviderDoc =
    "OAuth provider configuration.\n\n"
    "This struct defines the configuration for an OAuth identity provider,\n"
    "including client credentials, endpoints, and scopes.";
constexpr const char* kOAuthTokenDoc =
    "OAuth token response.\n\n"
    "This struct represents the token response from an OAuth provider,\n"
    "including access token, refresh token, and expiration information.";
constexpr const char* kOAuthUserInfoDoc =
    "OAuth user information.\n\n"
    "This struct represents the user information retrieved from an OAuth provider,\n"
    "including user ID, email, name, and profile information.";
constexpr const char* kOAuthManagerDoc =
    "OAuth manager for handling multiple identity providers.\n\n"
    "This struct manages OAuth providers, handles token exchange, and retrieves user information.\n"
    "It supports concurrent access through RwLock and integrates with the ZOLK cache system\n"
    "for token storage.";
constexpr const char* kAuthConfigDoc =
    "Authentication settings: the JWT secret (never shown) and lifetimes, the OAuth provider "
    "identifiers and token cache, and the switches the module reports.";
constexpr const char* kAuthModuleDoc =
    "The authentication module: a JWT manager, session manager, permission manager, OAuth manager "
    "and revocation list built from one settings record.";

// Args lists the bound type first, then the Python-visible parameters. refuse<SessionManager,
// std::string_view> gives a callable taking (const SessionManager&, const std::string_view&). Only
// the pointer is captured, so text must outlive the binding; every caller passes a literal.
template <class... Args>
auto refuse(const char* text) {
  // The body ignores its arguments. Reaching it means conversion already succeeded, so the
  // RuntimeError is raised only for well-typed calls.
  return [text](const Args&...) -> py::Checked<void> { return py::runtime_error(text); };
}

// The JWT manager exposes only its constructor here. JwtClaims is registered with no init of its
// own.
void bind_jwt(py::Registry& r) {
  r.cls<JwtManager>("ZOLKJWTManager", kJwtManagerDoc)
      .init("ZOLKJWTManager(secret, expiry_secs)",
            [](std::string_view secret, uint64_t expiry_secs) { return JwtManager::create(secret, expiry_secs); });
  r.cls<JwtClaims>("ZOLKJWTClaims", kJwtClaimsDoc);
  r.cls<JwtValidationOptions>("ZOLKJWTValidationOptions", kValidationOptionsDoc)
      .init("ZOLKJWTValidationOptions(validate_exp, validate_iat, required_roles, required_permissions)",
            [](bool validate_exp, bool validate_iat, std::vector<std::string> roles, std::vector<std::string> perms) {
              // Aggregate initialisation follows the field order of JwtValidationOptions, which
              // must match the order of the Python parameters.
              return JwtValidationOptions{validate_exp, validate_iat, std::move(roles), std::move(perms)};
            });
}

// The lambdas adapt arguments that Python cannot pass in their C++ form, such as moving the
// optional reason into revoke_token.
void bind_revocation(py::Registry& r) {
  r.cls<RevocationList>("ZOLKJWTRevocationList", kRevocationListDoc)
      .init("ZOLKJWTRevocationList()", [] { return RevocationList(); })
      .method("revoke_token($self, token, user_id, reason, ttl_secs)",
              [](RevocationList& l, std::string_view token, std::string_view user_id, std::optional<std::string> reason,
                 uint64_t ttl_secs) { l.revoke_token(token, user_id, std::move(reason), ttl_secs); })
      .method("is_revoked($self, token)", &RevocationList::is_revoked)
      // Reports whether the user has revoked tokens; it never lifts a revocation.
      .method("revoke_by_user($self, user_id)", &RevocationList::has_user_revocations)
      .method("get_revoked_count($self)", &RevocationList::revoked_count)
      .method("cleanup($self)", [](RevocationList& l) { return l.cleanup(); });
  r.cls<RevokedTokenInfo>("ZOLKRevokedTokenInfo", kRevokedTokenInfoDoc)
      .init("ZOLKRevokedTokenInfo(token_id, user_id, revoked_at, expires_at, reason)",
            [](std::string token_id, std::string user_id, uint64_t revoked_at, uint64_t expires_at,
               std::optional<std::string> reason) {
              return RevokedTokenInfo{std::move(token_id), std::move(user_id), revoked_at, expires_at,
                                      std::move(reason)};
            });
}

// Every Session field except user_id may be None from Python. The optionals go to make_session as
// they arrived, and it fills whatever is left out.
void bind_sessions(py::Registry& r) {
  r.cls<Session>("ZOLKSession", kSessionDoc)
      .init("ZOLKSession(id, user_id, created_at, last_accessed, expires_at, data, ip_address, user_agent)",
            [](std::optional<std::string> id, std::string user_id, std::optional<uint64_t> created_at,
               std::optional<uint64_t> last_accessed, std::optional<uint64_t> expires_at, std::optional<TextMap> data,
               std::optional<std::string> ip_address, std::optional<std::string> user_agent) {
              return auth::make_session({std::move(id), std::move(user_id), created_at, last_accessed, expires_at,
                                         std::move(data), std::move(ip_address), std::move(user_agent)});
            });
  // Only the timeout is readable. get_session and create_session take their full argument lists
  // and then refuse.
  r.cls<SessionManager>("ZOLKSessionManager", kSessionManagerDoc)
      .init("ZOLKSessionManager(timeout_secs)", [](uint64_t timeout_secs) { return SessionManager(timeout_secs); })
      .method("get_timeout($self)", &SessionManager::timeout_secs)
      .method("get_session($self, _session_id)",
              refuse<SessionManager, std::string_view>("Async session retrieval not supported from Python yet"))
      .method("create_session($self, _user_id, _ip_address, _user_agent)",
              refuse<SessionManager, std::string_view, OptionalText, OptionalText>(
                  "Async session creation not supported from Python yet"));
}

void bind_permissions(py::Registry& r) {
  r.cls<Permission>("ZOLKPermission", kPermissionDoc)
      .init("ZOLKPermission(id, name, description, resource, action)", &auth::make_permission);
  r.cls<Role>("ZOLKRole", kRoleDoc)
      .init("ZOLKRole(id, name, description, permissions, is_system)",
            [](std::optional<std::string> id, std::string name, std::string description,
               std::vector<std::string> permissions, bool is_system) {
              // The Python list becomes a set, so duplicates collapse: ["read", "read"] gives a
              // role holding one permission. A None id is derived from the name through
              // role_id_from_name.
              return auth::make_role(std::move(id), std::move(name), std::move(description),
                                     {permissions.begin(), permissions.end()}, is_system);
            });
  // A new manager starts with the built-in roles. Its four methods convert their arguments and
  // then refuse.
  r.cls<PermissionManager>("ZOLKPermissionManager", kPermissionManagerDoc)
      .init("ZOLKPermissionManager()", [] { return PermissionManager(); })
      .method("create_permission($self, _permission)",
              refuse<PermissionManager, Permission>("Async permission creation not supported from Python yet"))
      .method("create_role($self, _role)",
              refuse<PermissionManager, Role>("Async role creation not supported from Python yet"))
      .method("assign_role_to_user($self, _user_id, _role_id)",
              refuse<PermissionManager, std::string_view, std::string_view>(
                  "Async role assignment not supported from Python yet"))
      .method("has_permission($self, _user_id, _permission_id)",
              refuse<PermissionManager, std::string_view, std::string_view>(
                  "Async permission checking not supported from Python yet"));
}

// The manager's operations run on a loop made for the call, refused inside a running one.
void bind_oauth(py::Registry& r) {
  r.cls<OAuthProvider>("ZOLKOAuthProvider", kOAuthProviderDoc)
      .init("ZOLKOAuthProvider(id, name, client_id, client_secret, auth_url, token_url, user_info_url, scopes, "
            "enabled)",
            [](std::string id, std::string name, std::string client_id, std::string client_secret,
               std::string auth_url, std::string token_url, std::string user_info_url,
               std::vector<std::string> scopes, bool enabled) {
              return OAuthProvider{std::move(id),        std::move(name),      std::move(client_id),
                                   std::move(client_secret), std::move(auth_url), std::move(token_url),
                                   std::move(user_info_url), std::move(scopes), enabled};
            });
  r.cls<OAuthToken>("ZOLKOAuthToken", kOAuthTokenDoc)
      .init("ZOLKOAuthToken(access_token, token_type, refresh_token, scope, expires_in)",
            [](std::string access_token, std::string token_type, std::optional<std::string> refresh_token,
               std::optional<std::string> scope, std::optional<int64_t> expires_in) {
              return OAuthToken{std::move(access_token), std::move(token_type), std::move(refresh_token),
                                std::move(scope), expires_in};
            });
  r.cls<OAuthUserInfo>("ZOLKOAuthUserInfo", kOAuthUserInfoDoc)
      .init("ZOLKOAuthUserInfo(id, email, name, avatar_url, provider)",
            [](std::string id, std::string email, std::optional<std::string> name,
               std::optional<std::string> avatar_url, std::string provider) {
              return OAuthUserInfo{std::move(id), std::move(email), std::move(name), std::move(avatar_url),
                                   std::move(provider)};
            });
  r.cls<OAuthManager>("ZOLKOAuthManager", kOAuthManagerDoc)
      .init("ZOLKOAuthManager()", [] { return OAuthManager(cache::memory_backend()); })
      .method("register_provider($self, provider)",
              [](OAuthManager& m, OAuthProvider p) { return py::block_on(m.register_provider(std::move(p))); })
      .method("get_provider($self, provider_id)",
              [](OAuthManager& m, std::string id) { return py::block_on(m.get_provider(std::move(id))); })
      .method("get_auth_url($self, provider_id, state)",
              [](OAuthManager& m, std::string id, std::string state) {
                // Only state is percent-encoded; the provider's settings come from registration.
                return py::block_on(m.get_auth_url(std::move(id), std::move(state)));
              })
      .method("list_providers($self)", [](OAuthManager& m) { return py::block_on(m.list_providers()); })
      .method("enable_provider($self, provider_id)",
              [](OAuthManager& m, std::string id) { return py::block_on(m.enable_provider(std::move(id))); })
      .method("disable_provider($self, provider_id)",
              [](OAuthManager& m, std::string id) { return py::block_on(m.disable_provider(std::move(id))); })
      .method("exchange_code_for_token($self, provider_id, code, redirect_uri)",
              [](OAuthManager& m, std::string id, std::string code, std::string redirect_uri) {
                // Python's arguments are copied into std::string values and moved into the
                // coroutine, so the coroutine owns them for its whole run.
                return py::block_on(m.exchange_code_for_token(std::move(id), std::move(code), std::move(redirect_uri)));
              })
      .method("refresh_token($self, provider_id, refresh_token)",
              [](OAuthManager& m, std::string id, std::string refresh) {
                // This takes the same path as the code exchange: an unknown or disabled provider
                // sends nothing.
                return py::block_on(m.refresh_token(std::move(id), std::move(refresh)));
              })
      .method("get_user_info($self, provider_id, access_token)",
              [](OAuthManager& m, std::string id, std::string token) {
                // The access token goes only into the bearer request and is never part of an error
                // text.
                return py::block_on(m.get_user_info(std::move(id), std::move(token)));
              })
      .method("revoke_token($self, provider_id, access_token)", [](OAuthManager& m, std::string id, std::string token) {
        // The result is a boolean wrapped in Result; a refused status gives False rather than an
        // error.
        return py::block_on(m.revoke_token(std::move(id), std::move(token)));
      });
}

void bind_module(py::Registry& r) {
  r.cls<AuthConfig>("ZOLKAuthConfig", kAuthConfigDoc)
      .init("ZOLKAuthConfig(jwt_secret, oauth_providers, oauth_cache_redis_url, jwt_expiry_secs, "
            "session_timeout_secs, enabled, enable_api_keys, enable_session_auth, oauth_cache_backend_type)",
            [](std::string jwt_secret, std::vector<std::string> oauth_providers, std::string redis_url,
               uint64_t jwt_expiry_secs, uint64_t session_timeout_secs, bool enabled, bool enable_api_keys,
               bool enable_session_auth, cache::BackendType backend) -> py::Checked<AuthConfig> {
              // An empty secret is refused here with ValueError and the same text
              // AuthModule::create uses. A config that create would refuse with InvalidInput
              // therefore never reaches it from Python.
              if (jwt_secret.empty()) return py::value_error(auth::kEmptyJwtSecret);
              return AuthConfig{std::move(jwt_secret), std::move(oauth_providers), std::move(redis_url),
                                jwt_expiry_secs,        session_timeout_secs,       enabled,
                                enable_api_keys,        enable_session_auth,        backend};
            });
  r.cls<AuthModule>("ZOLKAuthModule", kAuthModuleDoc)
      .init("ZOLKAuthModule(config)",
            [](const AuthConfig& config) { return py::block_on(AuthModule::create(config)); })
      .prop_ro("config", [](const AuthModule& m) { return m.config(); })
      .prop_ro("jwt_expiry_secs", &AuthModule::jwt_expiry_secs)
      .prop_ro("session_timeout_secs", [](const AuthModule& m) { return m.config().session_timeout_secs; })
      .prop_ro("is_enabled", [](const AuthModule& m) { return m.config().enabled; })
      .prop_ro("is_api_keys_enabled", [](const AuthModule& m) { return m.config().enable_api_keys; })
      .prop_ro("is_session_auth_enabled", [](const AuthModule& m) { return m.config().enable_session_auth; })
      .prop_ro("oauth_providers", [](const AuthModule& m) { return m.config().oauth_providers; })
      .method("validate_jwt_token($self, token)", &AuthModule::validate_jwt_token)
      .method("generate_test_token($self, subject, roles, permissions)", &AuthModule::generate_test_token);
}

}  // namespace

// This registers every auth class on one registry, grouped as the helpers above define them, with
// the module and its settings last.
void bind_auth(py::Registry& r) {
  bind_jwt(r);
  bind_revocation(r);
  bind_sessions(r);
  bind_permissions(r);
  bind_oauth(r);
  bind_module(r);
}

}  // namespace zolk

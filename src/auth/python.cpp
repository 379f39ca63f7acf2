// The Python face of the authentication core: the JWT manager and its two records, the
// revocation list, sessions, and roles and permissions. Covered by tests/python/test_auth.py.
//
// The session and permission managers' methods that would change or search them are not
// offered yet: each converts its arguments, so a wrong type still raises TypeError, and then
// raises RuntimeError with a fixed text.
#include "auth/jwt.h"
#include "auth/permissions.h"
#include "auth/revocation.h"
#include "auth/sessions.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using auth::JwtClaims;
using auth::JwtManager;
using auth::JwtValidationOptions;
using auth::Permission;
using auth::PermissionManager;
using auth::RevocationList;
using auth::RevokedTokenInfo;
using auth::Role;
using auth::Session;
using auth::SessionManager;
using TextMap = std::unordered_map<std::string, std::string>;
using OptionalText = std::optional<std::string_view>;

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

template <class... Args>
auto refuse(const char* text) {
  return [text](const Args&...) -> py::Checked<void> { return py::runtime_error(text); };
}

void bind_jwt(py::Registry& r) {
  r.cls<JwtManager>("ZOLKJWTManager", kJwtManagerDoc)
      .init("ZOLKJWTManager(secret, expiry_secs)",
            [](std::string_view secret, uint64_t expiry_secs) { return JwtManager::create(secret, expiry_secs); });
  r.cls<JwtClaims>("ZOLKJWTClaims", kJwtClaimsDoc);
  r.cls<JwtValidationOptions>("ZOLKJWTValidationOptions", kValidationOptionsDoc)
      .init("ZOLKJWTValidationOptions(validate_exp, validate_iat, required_roles, required_permissions)",
            [](bool validate_exp, bool validate_iat, std::vector<std::string> roles, std::vector<std::string> perms) {
              return JwtValidationOptions{validate_exp, validate_iat, std::move(roles), std::move(perms)};
            });
}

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

void bind_sessions(py::Registry& r) {
  r.cls<Session>("ZOLKSession", kSessionDoc)
      .init("ZOLKSession(id, user_id, created_at, last_accessed, expires_at, data, ip_address, user_agent)",
            [](std::optional<std::string> id, std::string user_id, std::optional<uint64_t> created_at,
               std::optional<uint64_t> last_accessed, std::optional<uint64_t> expires_at, std::optional<TextMap> data,
               std::optional<std::string> ip_address, std::optional<std::string> user_agent) {
              return auth::make_session({std::move(id), std::move(user_id), created_at, last_accessed, expires_at,
                                         std::move(data), std::move(ip_address), std::move(user_agent)});
            });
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
              return auth::make_role(std::move(id), std::move(name), std::move(description),
                                     {permissions.begin(), permissions.end()}, is_system);
            });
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

}  // namespace

void bind_auth(py::Registry& r) {
  bind_jwt(r);
  bind_revocation(r);
  bind_sessions(r);
  bind_permissions(r);
}

}  // namespace zolk

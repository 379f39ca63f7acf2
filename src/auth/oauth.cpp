// The OAuth manager of oauth.h: the provider registry, the authorization URL, the four
// exchanges with a provider and the readers of their JSON replies.
#include "auth/oauth.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "platform/runtime/async_rwlock.h"

namespace zolk::auth {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;

// Wraps a text as ExternalError. Every failure an exchange returns passes through here, so callers
// see one error kind whether the transport, the body or a missing member went wrong.
Error external(std::string text) { return Error(ErrorKind::ExternalError, std::move(text)); }

// Only a JSON string counts; any other value stands for a missing member.
std::optional<std::string> string_member(const Json& doc, const char* name) {
  // A reply that is an array, a string or null yields nothing for every member, so
  // token_from_reply and user_from_reply report the member as missing.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  // get<std::string> is reached only after is_string, so it cannot hit a type mismatch. A number
  // such as 42 under a text member is treated as absent.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer within the signed 64-bit range; fractions, exponents and strings do not count.
std::optional<int64_t> integer_member(const Json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  // nlohmann's parser stores non-negative integers as unsigned, and is_number_integer is true for
  // those too, so this case must come first. 9223372036854775807 passes, while 9223372036854775808
  // exceeds INT64_MAX and yields nothing instead of wrapping to a negative value.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v);
  }
  // Reached only for negative integers such as -1. Floats, including 3600.0, fail
  // is_number_integer and give nothing.
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// Joins with single spaces: {"openid", "email"} gives "openid email" and an empty list gives an
// empty text. An empty entry still adds its separator, so {"a", "", "b"} gives "a  b".
std::string joined_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += ' ';
    out += scopes[i];
  }
  return out;
}

// Sends a request the provider must answer; the client's failures become ExternalError.
Result<http::Response> ask_provider(const http::Request& request) {
  // Every exchange goes through here, so kOAuthLimits bounds all of them alike.
  Result<http::Response> reply = http::send(request, kOAuthLimits);
  // Only the client's text is carried over; whatever ErrorKind the client reported becomes
  // ExternalError.
  if (!reply) return external(reply.error().text());
  return reply;
}

// A 2xx reply whose body is not JSON becomes ExternalError with the parser's text, not an empty
// answer.
Result<Json> json_reply(const http::Response& response) {
  Result<Json> doc = http::json_body(response);
  if (!doc) return external(doc.error().text());
  return doc;
}

// Inclusive bounds: 200 and 204 count as success, while 199, 301 and 300 do not.
bool success(const http::Response& r) { return r.status >= 200 && r.status <= 299; }

// A token endpoint's grant: the token, nothing for a refused status, or the failure.
Result<std::optional<OAuthToken>> token_grant(const http::Request& request) {
  Result<http::Response> reply = ask_provider(request);
  if (!reply) return std::move(reply).error();
  // A refused status gives an engaged Result holding an empty optional, and its body is never
  // parsed. A 400 for a reused code therefore reads as "no token", not as a failure.
  if (!success(*reply)) return std::optional<OAuthToken>();
  Result<Json> doc = json_reply(*reply);
  if (!doc) return std::move(doc).error();
  // A 2xx reply lacking a string access_token is an error, unlike a refused status.
  Result<OAuthToken> token = token_from_reply(*doc);
  if (!token) return std::move(token).error();
  return std::optional<OAuthToken>(std::move(token).value());
}

}  // namespace

// Identifiers compare byte for byte. The map's order is the standard library's hashing; no
// caller may rely on it.
struct OAuthManager::Registry {
  // Readers are the lookups and the exchanges; writers are register, enable and disable.
  platform::runtime::AsyncRwLock lock;
  std::unordered_map<std::string, OAuthProvider> providers;

  // The provider when it is known and enabled; the caller holds the lock.
  const OAuthProvider* enabled(const std::string& id) const {
    // Unknown and disabled ids both give null, so callers cannot tell them apart. The pointer
    // refers into the map and is used only while the caller's guard keeps writers out.
    auto it = providers.find(id);
    return it != providers.end() && it->second.enabled ? &it->second : nullptr;
  }
};

// The registry sits behind a unique_ptr, so its lock and map keep one address when the manager is
// moved.
OAuthManager::OAuthManager(std::shared_ptr<cache::Cache> token_cache)
    : token_cache_(std::move(token_cache)), registry_(std::make_unique<Registry>()) {}
// The destructor and moves are defaulted here, where Registry is complete, because unique_ptr
// cannot destroy an incomplete type.
OAuthManager::~OAuthManager() = default;
OAuthManager::OAuthManager(OAuthManager&&) noexcept = default;
OAuthManager& OAuthManager::operator=(OAuthManager&&) noexcept = default;

Task<bool> OAuthManager::register_provider(OAuthProvider provider) {
  auto guard = co_await registry_->lock.write();
  // The id is copied first. Both arguments of insert_or_assign come from the same provider, and
  // reading provider.id after it was moved from would give a wrong key.
  std::string id = provider.id;
  registry_->providers.insert_or_assign(std::move(id), std::move(provider));
  co_return true;
}

Task<std::optional<OAuthProvider>> OAuthManager::get_provider(std::string provider_id) {
  auto guard = co_await registry_->lock.read();
  // Unlike the exchanges, this finds a disabled provider too, and returns a copy that later
  // changes do not touch.
  auto it = registry_->providers.find(provider_id);
  if (it == registry_->providers.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::vector<OAuthProvider>> OAuthManager::list_providers() {
  auto guard = co_await registry_->lock.read();
  std::vector<OAuthProvider> out;
  // Sized once under the read lock, so the copying loop never reallocates.
  out.reserve(registry_->providers.size());
  for (const auto& entry : registry_->providers) out.push_back(entry.second);
  co_return out;
}

// Both flag setters share set_provider_enabled and its write lock.
Task<bool> OAuthManager::enable_provider(std::string provider_id) {
  return set_provider_enabled(std::move(provider_id), true);
}

Task<bool> OAuthManager::disable_provider(std::string provider_id) {
  return set_provider_enabled(std::move(provider_id), false);
}

Task<bool> OAuthManager::set_provider_enabled(std::string provider_id, bool enabled) {
  auto guard = co_await registry_->lock.write();
  auto it = registry_->providers.find(provider_id);
  // An unknown id gives false. Setting a flag to the value it already has still gives true.
  if (it == registry_->providers.end()) co_return false;
  it->second.enabled = enabled;
  co_return true;
}

Task<std::optional<std::string>> OAuthManager::get_auth_url(std::string provider_id, std::string state) {
  auto guard = co_await registry_->lock.read();
  const OAuthProvider* p = registry_->enabled(provider_id);
  if (!p) co_return std::nullopt;
  // The state is the caller's own text, possibly holding "&" or "#": encoded so that it stays
  // one value. The provider's settings go in as registered.
  const char joint = p->auth_url.find('?') == std::string::npos ? '?' : '&';
  // With scopes {"openid", "email"} and state "a&b", the tail reads "scope=openid
  // email&state=a%26b".
  co_return fmt::format("{}{}client_id={}&redirect_uri={}&response_type=code&scope={}&state={}", p->auth_url, joint,
                        p->client_id, kOAuthCallbackUrl, joined_scopes(p->scopes), http::percent_encode(state));
}

Task<Result<std::optional<OAuthToken>>> OAuthManager::exchange_code_for_token(std::string provider_id,
                                                                              std::string code,
                                                                              std::string redirect_uri) {
  // The guard lives until token_grant returns, because the form fields are read through p, which
  // points into the registry.
  auto guard = co_await registry_->lock.read();
  const OAuthProvider* p = registry_->enabled(provider_id);
  if (!p) co_return std::optional<OAuthToken>();
  // The redirect_uri sent is the caller's argument, not kOAuthCallbackUrl, and must match what the
  // provider saw in the authorization URL.
  co_return token_grant(http::form_post(p->token_url, {{"grant_type", "authorization_code"},
                                                      {"code", code},
                                                      {"redirect_uri", redirect_uri},
                                                      {"client_id", p->client_id},
                                                      {"client_secret", p->client_secret}}));
}

Task<Result<std::optional<OAuthToken>>> OAuthManager::refresh_token(std::string provider_id,
                                                                    std::string refresh_token) {
  auto guard = co_await registry_->lock.read();
  const OAuthProvider* p = registry_->enabled(provider_id);
  if (!p) co_return std::optional<OAuthToken>();
  // This shares token_grant with the code exchange. A reply without a new refresh_token leaves
  // that field empty instead of keeping the old one.
  co_return token_grant(http::form_post(p->token_url, {{"grant_type", "refresh_token"},
                                                      {"refresh_token", refresh_token},
                                                      {"client_id", p->client_id},
                                                      {"client_secret", p->client_secret}}));
}

Task<Result<std::optional<OAuthUserInfo>>> OAuthManager::get_user_info(std::string provider_id,
                                                                       std::string access_token) {
  using Answer = Result<std::optional<OAuthUserInfo>>;
  auto guard = co_await registry_->lock.read();
  const OAuthProvider* p = registry_->enabled(provider_id);
  if (!p) co_return std::optional<OAuthUserInfo>();
  // The access token travels as a bearer header. The provider's settings are read through p under
  // the guard.
  Result<http::Response> reply = ask_provider(http::bearer_get(p->user_info_url, access_token));
  if (!reply) co_return Answer(std::move(reply).error());
  // A refused status such as 401 for an expired token gives an empty optional, not an error.
  if (!success(*reply)) co_return std::optional<OAuthUserInfo>();
  Result<Json> doc = json_reply(*reply);
  if (!doc) co_return Answer(std::move(doc).error());
  // The record's provider is the id the caller asked with, not anything taken from the reply.
  Result<OAuthUserInfo> user = user_from_reply(*doc, provider_id);
  if (!user) co_return Answer(std::move(user).error());
  co_return std::optional<OAuthUserInfo>(std::move(user).value());
}

// The revocation address is token_url with "/revoke" appended, so "…/token" becomes
// "…/token/revoke". No separate setting exists.
Task<Result<bool>> OAuthManager::revoke_token(std::string provider_id, std::string access_token) {
  auto guard = co_await registry_->lock.read();
  const OAuthProvider* p = registry_->enabled(provider_id);
  // An unknown or disabled provider gives false without sending anything, the same answer as a
  // refused status.
  if (!p) co_return false;
  http::Request request = http::form_post(
      fmt::format("{}/revoke", p->token_url),
      {{"token", access_token}, {"client_id", p->client_id}, {"client_secret", p->client_secret}});
  request.reply_body = http::ReplyBody::Skip;  // the status alone answers
  Result<http::Response> reply = ask_provider(request);
  if (!reply) co_return Result<bool>(std::move(reply).error());
  // Any 2xx gives true; the body is never read.
  co_return success(*reply);
}

// Only access_token is required; every other member is optional.
Result<OAuthToken> token_from_reply(const Json& reply) {
  std::optional<std::string> access = string_member(reply, "access_token");
  if (!access) return external("Missing access_token");
  OAuthToken token;
  token.access_token = std::move(*access);
  token.refresh_token = string_member(reply, "refresh_token");
  // "expires_in": "3600" (a string) and 3600.5 both leave expires_in empty.
  token.expires_in = integer_member(reply, "expires_in");
  // When token_type is absent or not a string, it falls back to "Bearer".
  token.token_type = string_member(reply, "token_type").value_or("Bearer");
  token.scope = string_member(reply, "scope");
  return token;
}

Result<OAuthUserInfo> user_from_reply(const Json& reply, std::string_view provider_id) {
  // The id must be a JSON string. A numeric id such as 12345 counts as missing and gives "Missing
  // user id".
  std::optional<std::string> id = string_member(reply, "id");
  if (!id) return external("Missing user id");
  std::optional<std::string> email = string_member(reply, "email");
  if (!email) return external("Missing email");
  // Name and avatar_url stay empty when absent or not strings; only id and email are required.
  return OAuthUserInfo{std::move(*id), std::move(*email), string_member(reply, "name"),
                       string_member(reply, "avatar_url"), std::string(provider_id)};
}

}  // namespace zolk::auth

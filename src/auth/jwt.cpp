// Issuing and checking HS256 tokens; see jwt.h for the token form and the checking rules.
// Covered by tests/native/auth/jwt_test.cpp and tests/python/test_auth.py.
#include "auth/jwt.h"

#include <chrono>
#include <optional>

#include "auth/base64url.h"
#include "auth/hmac_sha256.h"
#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace zolk::auth {
namespace {

// {"typ":"JWT","alg":"HS256"}: the one header this manager writes, encoded once.
constexpr std::string_view kEncodedHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

// Every algorithm name a JWS header may carry that we know of; any other name, "none"
// included, makes the header unreadable rather than merely refused.
constexpr std::string_view kKnownAlgorithms[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                                                 "ES256", "ES384", "PS256", "PS384", "PS512", "EdDSA"};

// Whole seconds since the epoch, or nothing when the clock stands before it.
std::optional<uint64_t> wall_clock_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(secs.count());
}

Error encoding_failed(std::string_view why) { return Error::other("JWT encoding failed: " + std::string(why)); }
Error decoding_failed(std::string_view why) { return Error::other("JWT decoding failed: " + std::string(why)); }

std::optional<std::string> non_utf8_text(std::string_view what, std::string_view text) {
  std::optional<size_t> at = platform::invalid_utf8_at(text);
  if (!at) return std::nullopt;
  return std::string(what) + ": " + platform::invalid_utf8_message(text, *at);
}

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    platform::append_json_string(out, items[i]);
  }
  out += ']';
}

std::string claims_json(const JwtClaims& c) {
  std::string out = "{\"sub\":";
  platform::append_json_string(out, c.sub);
  out += ",\"exp\":";
  platform::append_json_unsigned(out, c.exp);
  out += ",\"iat\":";
  platform::append_json_unsigned(out, c.iat);
  out += ",\"roles\":";
  append_string_array(out, c.roles);
  out += ",\"permissions\":";
  append_string_array(out, c.permissions);
  out += '}';
  return out;
}

// Nothing when the header names HS256; otherwise the reason the token is refused.
std::optional<std::string> header_refusal(std::string_view encoded) {
  if (encoded == kEncodedHeader) return std::nullopt;
  std::optional<std::string> bytes = decode_base64url(encoded);
  if (!bytes) return "the header is not base64url";
  // The reader's own text is left out: it quotes the bytes it stopped at, which need not be UTF-8.
  std::string parse_error;
  std::optional<nlohmann::json> header = platform::parse_json(*bytes, parse_error);
  if (!header) return "unreadable header: invalid JSON";
  if (!header->is_object()) return "unreadable header: not a JSON object";
  // A recipient must refuse critical extensions it does not understand, and we understand none.
  if (header->contains("crit")) return "the header names critical extensions, none of which is supported";
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return "unreadable header: no algorithm";
  const std::string& name = alg->get_ref<const std::string&>();
  for (std::string_view known : kKnownAlgorithms) {
    if (name != known) continue;
    if (known == "HS256") return std::nullopt;
    return "the algorithm " + name + " is not accepted";
  }
  return "unreadable header: unknown algorithm";
}

}  // namespace

JwtManager JwtManager::create(std::string_view secret, uint64_t expiry_secs) {
  return JwtManager(std::make_shared<const HmacSha256Key>(secret), expiry_secs);
}

Result<std::string> JwtManager::generate_token(std::string_view subject, std::vector<std::string> roles,
                                               std::vector<std::string> permissions) const {
  std::optional<uint64_t> now = wall_clock_secs();
  if (!now) return Error::other("System time error: the system clock is set before the Unix epoch");
  return generate_token_at(*now, subject, roles, permissions);
}

Result<std::string> JwtManager::generate_token_at(uint64_t now, std::string_view subject,
                                                  const std::vector<std::string>& roles,
                                                  const std::vector<std::string>& permissions) const {
  // A wrapped sum would issue a token that is already expired.
  if (expiry_secs_ > UINT64_MAX - now)
    return encoding_failed("the expiry time (issue time plus lifetime) exceeds 2^64 - 1 seconds");
  if (auto bad = non_utf8_text("subject", subject)) return encoding_failed(*bad);
  for (const auto* list : {&roles, &permissions})
    for (const std::string& item : *list)
      if (auto bad = non_utf8_text(list == &roles ? "role" : "permission", item)) return encoding_failed(*bad);

  JwtClaims claims{std::string(subject), now + expiry_secs_, now, roles, permissions};
  std::string payload = claims_json(claims);
  std::string token;
  token.reserve(kEncodedHeader.size() + 2 + base64url_size(payload.size()) + base64url_size(32));
  token += kEncodedHeader;
  token += '.';
  append_base64url(token, payload);
  Sha256Digest signature = key_->mac(token);
  token += '.';
  append_base64url(token, std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return token;
}

Result<JwtClaims> JwtManager::validate_token(std::string_view token) const {
  std::optional<uint64_t> now = wall_clock_secs();
  // Without a trustworthy clock no expiry can be checked: refuse rather than accept all.
  if (!now) return decoding_failed("the system clock is set before the Unix epoch");
  return validate_token_at(token, *now);
}

Result<JwtClaims> JwtManager::validate_token_at(std::string_view token, uint64_t now) const {
  size_t sig_dot = token.rfind('.');
  size_t claims_dot = sig_dot == std::string_view::npos ? sig_dot : token.rfind('.', sig_dot - 1);
  if (sig_dot == 0 || claims_dot == std::string_view::npos)
    return decoding_failed("malformed token: expected header, claims and signature separated by '.'");
  std::string_view message = token.substr(0, sig_dot);
  std::string_view header = token.substr(0, claims_dot);
  std::string_view payload = token.substr(claims_dot + 1, sig_dot - claims_dot - 1);

  if (auto refusal = header_refusal(header)) return decoding_failed(*refusal);

  std::optional<std::string> signature = decode_base64url(token.substr(sig_dot + 1));
  if (!signature) return decoding_failed("the signature is not base64url");
  if (!key_->verify(message, *signature)) return decoding_failed("invalid signature");

  std::optional<std::string> claims_text = decode_base64url(payload);
  if (!claims_text) return decoding_failed("the claims are not base64url");
  JwtClaims claims;
  std::string why;
  if (!read_claims(*claims_text, claims, why)) return decoding_failed("invalid claims: " + why);

  // exp + leeway < now, written so that neither side can wrap.
  if (now > kJwtLeewaySecs && claims.exp < now - kJwtLeewaySecs) return decoding_failed("the token has expired");
  return claims;
}

}  // namespace zolk::auth

// Token decoding and the claims reader. The input is checked as a token as it stands, and its
// bytes are also signed as a token's parts, so that the fuzzer reaches the header and claims
// readers behind the signature check: a header, a NUL byte and claims, or claims alone under
// the usual header. A header naming critical extensions is never accepted.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../target.h"
#include "auth/base64url.h"
#include "auth/hmac_sha256.h"
#include "auth/jwt.h"

namespace zolk::fuzz {
namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr uint64_t kNow = 1700000000;

std::string signed_token(std::string_view header, std::string_view claims) {
  static const auth::HmacSha256Key key(kSecret);
  std::string token;
  auth::append_base64url(token, header);
  token += '.';
  auth::append_base64url(token, claims);
  auth::Sha256Digest mac = key.mac(token);
  token += '.';
  auth::append_base64url(token, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

void run(std::string_view input) {
  static const auth::JwtManager manager = auth::JwtManager::create(kSecret, 3600);
  (void)manager.validate_token_at(input, kNow);

  size_t nul = input.find('\0');
  std::string token = nul == std::string_view::npos ? signed_token(kHeader, input)
                                                    : signed_token(input.substr(0, nul), input.substr(nul + 1));
  if (manager.validate_token_at(token, kNow).ok() && nul != std::string_view::npos) {
    nlohmann::json header = nlohmann::json::parse(input.substr(0, nul), nullptr, false);
    if (header.is_object() && header.contains("crit")) std::abort();
  }

  auth::JwtClaims claims;
  std::string error;
  auth::read_claims(input, claims, error);
}

const Registration kTarget("jwt", &run);

}  // namespace
}  // namespace zolk::fuzz

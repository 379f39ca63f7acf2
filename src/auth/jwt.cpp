// Issuing and checking HS256 tokens; see jwt.h for the token form and the checking rules.
// Covered by tests/native/auth/jwt_test.cpp and tests/python/test_auth.py.
#include "auth/jwt.h"

#include <emmintrin.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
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

// Copies `text` to `out` and answers whether it is ASCII with nothing JSON escapes (no
// control, quotation mark or reverse solidus): such a text is valid UTF-8 and is its own JSON
// body, the usual case for names of roles and permissions. Sixteen bytes at a time, checked
// as they are copied; `out` has room for the text rounded up to sixteen bytes, and what it
// holds is meaningless when the answer is no.
// Not instrumented by AddressSanitizer: the last load may read past the text, within its page.
__attribute__((no_sanitize_address)) bool copy_plain_ascii(std::string_view text, char* out) {
  const char* p = text.data();
  size_t n = text.size();
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  auto special = [&](__m128i v) {
    // Signed bytes: below the space are the controls and every byte from 0x80 up.
    return _mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (special(v)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  if (i == n) return true;
  // A load that stays inside the page of the last byte cannot fault; the bytes past the end
  // are masked off. Otherwise the tail is copied out first.
  __m128i v;
  if ((reinterpret_cast<uintptr_t>(p + i) & 4095) <= 4096 - 16) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  } else {
    alignas(16) char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  }
  if (special(v) & ((1u << (n - i)) - 1)) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  return true;
}

// The claims text, written at a cursor into a buffer sized up front (grown only for the
// rare text with many \u00xx escapes).
class ClaimsWriter {
 public:
  explicit ClaimsWriter(size_t bound) : buf_(bound, '\0') {}

  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put_unsigned(uint64_t v) {
    char* p = room(20);
    at_ += size_t(std::to_chars(p, p + 20, v).ptr - p);
  }
  // `text` as a JSON string, or the refusal when it is not UTF-8.
  std::optional<std::string> put_text(std::string_view what, std::string_view text) {
    char* p = room(text.size() + 18);
    if (copy_plain_ascii(text, p + 1)) {
      p[0] = '"';
      p[text.size() + 1] = '"';
      at_ += text.size() + 2;
      return std::nullopt;
    }
    if (auto bad = non_utf8_text(what, text)) return bad;
    std::string escaped;
    platform::append_json_string(escaped, text);
    put(escaped);
    return std::nullopt;
  }
  std::optional<std::string> put_list(std::string_view what, ClaimTexts items) {
    put('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) put(',');
      if (auto bad = put_text(what, items[i])) return bad;
    }
    put(']');
    return std::nullopt;
  }
  std::string_view text() const { return {buf_.data(), at_}; }

 private:
  char* room(size_t n) {
    if (at_ + n > buf_.size()) buf_.resize(std::max(2 * buf_.size(), at_ + n));
    return buf_.data() + at_;
  }
  std::string buf_;
  size_t at_ = 0;
};

// The claims object, written straight from the caller's texts. The refusal when a text is
// not UTF-8: the first such text, subject, roles, permissions.
std::optional<std::string> write_claims(ClaimsWriter& out, std::string_view subject, uint64_t exp, uint64_t iat,
                                        ClaimTexts roles, ClaimTexts permissions) {
  out.put("{\"sub\":");
  if (auto bad = out.put_text("subject", subject)) return bad;
  out.put(",\"exp\":");
  out.put_unsigned(exp);
  out.put(",\"iat\":");
  out.put_unsigned(iat);
  out.put(",\"roles\":");
  if (auto bad = out.put_list("role", roles)) return bad;
  out.put(",\"permissions\":");
  if (auto bad = out.put_list("permission", permissions)) return bad;
  out.put('}');
  return std::nullopt;
}

// Room for the claims of these texts when nothing but a quotation mark or a reverse solidus
// needs escaping.
size_t claims_bound(std::string_view subject, ClaimTexts roles, ClaimTexts permissions) {
  size_t bound = 128 + 2 * subject.size();
  for (ClaimTexts list : {roles, permissions})
    for (size_t i = 0; i < list.size(); ++i) bound += 3 + 2 * list[i].size();
  return bound;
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

Result<std::string> JwtManager::generate_token(std::string_view subject, ClaimTexts roles,
                                               ClaimTexts permissions) const {
  std::optional<uint64_t> now = wall_clock_secs();
  if (!now) return Error::other("System time error: the system clock is set before the Unix epoch");
  return generate_token_at(*now, subject, roles, permissions);
}

Result<std::string> JwtManager::generate_token_at(uint64_t now, std::string_view subject, ClaimTexts roles,
                                                  ClaimTexts permissions) const {
  // A wrapped sum would issue a token that is already expired.
  if (expiry_secs_ > UINT64_MAX - now)
    return encoding_failed("the expiry time (issue time plus lifetime) exceeds 2^64 - 1 seconds");
  ClaimsWriter claims(claims_bound(subject, roles, permissions));
  if (auto bad = write_claims(claims, subject, now + expiry_secs_, now, roles, permissions))
    return encoding_failed(*bad);
  std::string_view payload = claims.text();

  // header "." claims "." signature, sized once and written in place.
  const size_t signed_size = kEncodedHeader.size() + 1 + base64url_size(payload.size());
  std::string token(signed_size + 1 + base64url_size(sizeof(Sha256Digest)), '.');
  char* o = token.data();
  std::memcpy(o, kEncodedHeader.data(), kEncodedHeader.size());
  write_base64url(payload, o + kEncodedHeader.size() + 1);
  Sha256Digest signature = key_->mac(std::string_view(token.data(), signed_size));
  write_base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()),
                  o + signed_size + 1);
  return token;
}

Result<JwtClaims> JwtManager::validate_token(std::string_view token) const {
  std::optional<uint64_t> now = wall_clock_secs();
  // Without a trustworthy clock no expiry can be checked: refuse rather than accept all.
  if (!now) return decoding_failed("the system clock is set before the Unix epoch");
  return validate_token_at(token, *now);
}

Result<JwtClaims> JwtManager::validate_token_at(std::string_view token, uint64_t now) const {
  // The last two dots, found by glibc's vectorised memrchr rather than a byte loop over the claims.
  auto last_dot = [&](size_t before) {
    const void* at = ::memrchr(token.data(), '.', before);
    return at ? size_t(static_cast<const char*>(at) - token.data()) : std::string_view::npos;
  };
  size_t sig_dot = last_dot(token.size());
  size_t claims_dot = sig_dot == std::string_view::npos ? sig_dot : last_dot(sig_dot);
  if (sig_dot == 0 || claims_dot == std::string_view::npos)
    return decoding_failed("malformed token: expected header, claims and signature separated by '.'");
  std::string_view message = token.substr(0, sig_dot);
  std::string_view header = token.substr(0, claims_dot);
  std::string_view payload = token.substr(claims_dot + 1, sig_dot - claims_dot - 1);

  if (auto refusal = header_refusal(header)) return decoding_failed(*refusal);

  // The signature, then the claims, decode into one buffer, kept by the thread between
  // checks up to kKeptDecodeBytes (a larger token, which any caller may send, is not held on to).
  constexpr size_t kKeptDecodeBytes = 16 * 1024;
  thread_local std::string kept;
  std::string own;
  std::string_view signature_text = token.substr(sig_dot + 1);
  size_t room = base64url_decoded_size(std::max(signature_text.size(), payload.size()));
  std::string& decoded = room <= kKeptDecodeBytes ? kept : own;
  if (decoded.size() < room) decoded.resize(room);
  std::optional<size_t> signature_size = decode_base64url_into(signature_text, decoded.data());
  if (!signature_size) return decoding_failed("the signature is not base64url");
  if (!key_->verify(message, std::string_view(decoded.data(), *signature_size)))
    return decoding_failed("invalid signature");

  std::optional<size_t> claims_size = decode_base64url_into(payload, decoded.data());
  if (!claims_size) return decoding_failed("the claims are not base64url");
  JwtClaims claims;
  std::string why;
  if (!read_claims(std::string_view(decoded.data(), *claims_size), claims, why))
    return decoding_failed("invalid claims: " + why);

  // exp + leeway < now, written so that neither side can wrap.
  if (now > kJwtLeewaySecs && claims.exp < now - kJwtLeewaySecs) return decoding_failed("the token has expired");
  return claims;
}

}  // namespace zolk::auth

// Tokens: the exact form issued, the order of the checks, the leeway, HMAC against RFC 4231
// and the RFC 7515 example. Interoperation with PyJWT is in tests/python/test_auth.py.
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <climits>

#include "auth/base64url.h"
#include "auth/hmac_sha256.h"
#include "platform/json_text.h"

namespace zolk::auth {
namespace {

// Writes lowercase hex, high nibble first, so that a digest can be compared with the vectors as
// the RFC prints them.
std::string hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // b >> 4 selects the high four bits and b & 15 the low four, so the byte 0x5b becomes '5' then
  // 'b'.
  for (unsigned char b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Encodes arbitrary bytes as unpadded base64url, using the same encoder that tokens use.
std::string b64(std::string_view bytes) {
  std::string out;
  append_base64url(out, bytes);
  return out;
}

// A token with any header and claims, signed with `secret` as the manager would.
std::string sign(std::string_view secret, std::string_view header, std::string_view claims) {
  // The signing input is the two encoded parts joined by a dot. Header and claims are taken
  // verbatim, so tests can build headers the manager itself would never write.
  std::string message = b64(header) + "." + b64(claims);
  Sha256Digest mac = HmacSha256Key(secret).mac(message);
  // The 32 digest bytes are viewed as chars so the encoder can take them, and they form the third
  // part of the token.
  return message + "." + b64({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

// Turns a result into "ok" or its error text, so each table row compares a single string.
std::string outcome(const Result<JwtClaims>& r) { return r ? "ok" : r.error().text(); }

TEST(HmacSha256, MatchesRfc4231) {
  // This is the RFC 4231 vector with a short key, which is zero-padded to the block size rather
  // than hashed.
  EXPECT_EQ(hex(HmacSha256Key("Jefe").mac("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than one block is hashed first.
  EXPECT_EQ(hex(HmacSha256Key(std::string(131, '\xaa')).mac("Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The RFC 7515 token is checked in two ways: its MAC directly, then through the manager.
TEST(Jwt, VerifiesTheRfc7515Example) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The RFC's key is itself base64url text, so it must be decoded to raw bytes before it is used
  // as the HMAC key.
  std::optional<std::string> key =
      decode_base64url("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key);
  // rfind finds the last dot, so the signing input keeps both the header and the claims parts.
  size_t dot = token.rfind('.');
  EXPECT_TRUE(HmacSha256Key(*key).verify(token.substr(0, dot), *decode_base64url(token.substr(dot + 1))));
  // Header and signature pass; the example's claims are not ours, so reading them fails.
  EXPECT_EQ(outcome(JwtManager::create(*key, 0).validate_token_at(token, 1300819380)),
            "JWT decoding failed: invalid claims: missing field `sub`");
}

TEST(Jwt, IssuesTheExactTokenForm) {
  JwtManager m = JwtManager::create("secret", 3600);
  // The subject mixes a quote, a backslash, a newline, a control byte, a slash and a non-ASCII
  // letter, and the roles repeat, so escaping and list copying are both checked.
  Result<std::string> token = m.generate_token_at(1700000000, "a\"b\\c\n\x01/é", {"admin", "admin"}, {});
  ASSERT_TRUE(token);
  size_t first = token->find('.'), last = token->rfind('.');
  // The header is written with typ before alg and with no spaces.
  EXPECT_EQ(decode_base64url(token->substr(0, first)), R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(decode_base64url(token->substr(first + 1, last - first - 1)),
            R"({"sub":"a\"b\\c\n\u0001/é","exp":1700003600,"iat":1700000000,"roles":["admin","admin"],)"
            R"("permissions":[]})");
  // Re-signing the decoded claims with the helper must give the same token byte for byte, so the
  // signature is HMAC-SHA256 over the two encoded parts under the secret.
  EXPECT_EQ(*token, sign("secret", R"({"typ":"JWT","alg":"HS256"})",
                         *decode_base64url(token->substr(first + 1, last - first - 1))));
  // Same inputs in the same second: the same token.
  EXPECT_EQ(*token, m.generate_token_at(1700000000, "a\"b\\c\n\x01/é", {"admin", "admin"}, {}).value());

  // Validating at the issue second reads back the awkward subject and the duplicated roles
  // unchanged.
  Result<JwtClaims> claims = m.validate_token_at(*token, 1700000000);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "a\"b\\c\n\x01/é");
  EXPECT_EQ(claims->roles, (std::vector<std::string>{"admin", "admin"}));
  EXPECT_TRUE(claims->permissions.empty());
}

// The claims writer copies a plain ASCII text whole, sixteen bytes at a time: a character
// that needs escaping, or a UTF-8 sequence, must be caught at every place in a text of any
// length, against the byte-by-byte JSON writer.
TEST(Jwt, WritesEveryTextAsItsJsonString) {
  JwtManager m = JwtManager::create("k", 1);
  // The empty entry covers plain ASCII text with nothing special in it.
  for (std::string_view special : {"\"", "\\", "\n", "\x1f", "\x7f", "é", ""}) {
    for (size_t length = 0; length < 40; ++length) {
      // Stepping by 7, which shares no factor with 16, puts the special bytes at different offsets
      // inside a 16-byte block: 0, 7, 14, 5 (at 21), 12 (at 28) and 3 (at 35).
      for (size_t at = 0; at <= length; at += 7) {
        std::string text = std::string(at, 'r') + std::string(special) + std::string(length - at, 's');
        std::string token = m.generate_token_at(5, "u", {text}, {"p"}).value();
        size_t first = token.find('.'), last = token.rfind('.');
        // With a lifetime of 1, a token issued at 5 carries exp 6.
        std::string expected = R"({"sub":"u","exp":6,"iat":5,"roles":[)";
        // The platform's byte-by-byte JSON writer provides the reference encoding of the text.
        platform::append_json_string(expected, text);
        expected += R"(],"permissions":["p"]})";
        ASSERT_EQ(decode_base64url(token.substr(first + 1, last - first - 1)), expected) << text;
        // The text must also survive validation and come back as the single role.
        ASSERT_EQ(m.validate_token_at(token, 5).value().roles, std::vector<std::string>{text}) << text;
      }
    }
  }
}

TEST(Jwt, ALargeTokenRoundTrips) {
  JwtManager m = JwtManager::create("k", 60);
  std::vector<std::string> roles;
  for (int i = 0; i < 3000; ++i) roles.push_back("role-" + std::to_string(i));  // a 50 KB token
  // Three thousand roles produce a token far larger than the usual ones. A one-role token from the
  // same manager must then still read back as exactly one role.
  std::string large = m.generate_token_at(100, "u", roles, {}).value();
  EXPECT_EQ(m.validate_token_at(large, 100).value().roles, roles);
  std::string small = m.generate_token_at(100, "u", {"r"}, {}).value();
  EXPECT_EQ(m.validate_token_at(small, 100).value().roles, std::vector<std::string>{"r"});
}

TEST(Jwt, AcceptsUntilSixtySecondsPastExpiry) {
  // A lifetime of 0 makes exp equal the issue time, 1000. With the leeway the token is accepted
  // through 1060 and refused from 1061.
  JwtManager m = JwtManager::create("k", 0);
  std::string token = m.generate_token_at(1000, "u", {}, {}).value();
  EXPECT_EQ(outcome(m.validate_token_at(token, 1000)), "ok");
  EXPECT_EQ(outcome(m.validate_token_at(token, 1060)), "ok");
  EXPECT_EQ(outcome(m.validate_token_at(token, 1061)), "JWT decoding failed: the token has expired");
  // Near the epoch the leeway cannot wrap.
  std::string early = m.generate_token_at(0, "u", {}, {}).value();
  EXPECT_EQ(outcome(m.validate_token_at(early, 60)), "ok");
  EXPECT_EQ(outcome(m.validate_token_at(early, 61)), "JWT decoding failed: the token has expired");
}

TEST(Jwt, AnExpiryPastTheLargestTimeIsAnEncodingErrorNotAnExpiredToken) {
  // With a lifetime of 2^64 - 1, issuing at 1 would need exp = 2^64, which is refused as an
  // encoding error. Issuing at 0 gives exactly 2^64 - 1, which still validates at the largest
  // time.
  JwtManager m = JwtManager::create("k", UINT64_MAX);
  Result<std::string> wrapped = m.generate_token_at(1, "u", {}, {});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::Other);
  EXPECT_EQ(wrapped.error().text(),
            "JWT encoding failed: the expiry time (issue time plus lifetime) exceeds 2^64 - 1 seconds");
  Result<std::string> largest = m.generate_token_at(0, "u", {}, {});
  ASSERT_TRUE(largest);
  EXPECT_EQ(m.validate_token_at(*largest, UINT64_MAX).value().exp, UINT64_MAX);
}

TEST(Jwt, RefusesTextsThatAreNotUtf8) {
  JwtManager m = JwtManager::create("k", 10);
  // The index is the byte offset within the offending text. The subject "u\xff" fails at 1. In the
  // permissions only the second entry, "\xc3", is bad, and it fails at 0.
  EXPECT_EQ(m.generate_token_at(0, "u\xff", {}, {}).error().text(),
            "JWT encoding failed: subject: invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(m.generate_token_at(0, "u", {}, {"ok", "\xc3"}).error().text(),
            "JWT encoding failed: permission: invalid UTF-8 byte at index 0: 0xC3");
}

// Every row is validated at 1500, which is before good's exp of 2000 and long after expired's exp
// of 10. Rows that break several checks at once show which check runs first.
TEST(Jwt, ChecksInOrderHeaderSignatureClaimsExpiry) {
  const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
  const std::string good = R"({"sub":"u","exp":2000,"iat":1000,"roles":[],"permissions":[]})";
  const std::string expired = R"({"sub":"u","exp":10,"iat":1,"roles":[],"permissions":[]})";
  JwtManager m = JwtManager::create("right", 60);
  std::string valid = sign("right", hs256, good);
  // tampered_claims joins different claims with the valid token's signature part, and
  // tampered_header adds a kid field in front of the valid claims and signature. Both keep the
  // original MAC.
  std::string tampered_claims = b64(hs256) + "." + b64(R"({"sub":"admin","exp":2000,"iat":1000,"roles":[],)"
                                                       R"("permissions":[]})") +
                                valid.substr(valid.rfind('.'));
  std::string tampered_header = b64(R"({"typ":"JWT","alg":"HS256","kid":"x"})") + valid.substr(valid.find('.'));

  // The expected texts give the order of checks: token shape, then the header (base64url, JSON,
  // the alg present and accepted, crit), then the signature (base64url, then the MAC), then the
  // claims, then expiry. Unknown header fields such as typ are optional. Claims such as nbf and
  // aud, and an iat in the future, are ignored. An empty signature part is reported as invalid,
  // while a padded one is reported as not base64url.
  std::pair<std::string, std::string> cases[] = {
      {valid, "ok"},
      {sign("right", R"({"alg":"HS256"})", good), "ok"},
      {sign("right", hs256, R"({"nbf":99999,"aud":"x","sub":"u","exp":2000,"iat":5000,"roles":[],"permissions":[]})"),
       "ok"},
      {"", "JWT decoding failed: malformed token: expected header, claims and signature separated by '.'"},
      {"abc", "JWT decoding failed: malformed token: expected header, claims and signature separated by '.'"},
      {valid.substr(valid.find('.') + 1),
       "JWT decoding failed: malformed token: expected header, claims and signature separated by '.'"},
      // The header is judged first, even when the signature is wrong too.
      {sign("wrong", R"({"typ":"JWT","alg":"HS512"})", good),
       "JWT decoding failed: the algorithm HS512 is not accepted"},
      {sign("right", R"({"alg":"HS384"})", good), "JWT decoding failed: the algorithm HS384 is not accepted"},
      {b64(R"({"alg":"none"})") + "." + b64(good) + ".", "JWT decoding failed: unreadable header: unknown algorithm"},
      {sign("right", R"({"typ":"JWT"})", good), "JWT decoding failed: unreadable header: no algorithm"},
      {sign("right", R"(["HS256"])", good), "JWT decoding failed: unreadable header: not a JSON object"},
      // No extension is understood, so a header naming critical ones refuses a well-signed token.
      {sign("right", R"({"typ":"JWT","alg":"HS256","crit":["exp"],"exp":1})", good),
       "JWT decoding failed: the header names critical extensions, none of which is supported"},
      {sign("right", R"({"alg":"HS256","crit":[]})", good),
       "JWT decoding failed: the header names critical extensions, none of which is supported"},
      {sign("right", "{\"alg\":\"\xff\"}", good), "JWT decoding failed: unreadable header: invalid JSON"},
      {"e30=." + valid.substr(valid.find('.') + 1), "JWT decoding failed: the header is not base64url"},
      // Then the signature, before the claims are read or the expiry looked at.
      {sign("wrong", hs256, good), "JWT decoding failed: invalid signature"},
      {sign("wrong", hs256, expired), "JWT decoding failed: invalid signature"},
      {sign("wrong", hs256, "not json"), "JWT decoding failed: invalid signature"},
      {tampered_claims, "JWT decoding failed: invalid signature"},
      {tampered_header, "JWT decoding failed: invalid signature"},
      {valid.substr(0, valid.size() - 3), "JWT decoding failed: invalid signature"},  // 30 of 32 bytes
      {valid + "=", "JWT decoding failed: the signature is not base64url"},
      {valid.substr(0, valid.rfind('.') + 1), "JWT decoding failed: invalid signature"},
      {sign("right", hs256, R"({"sub":"u","exp":2000,"iat":1000,"permissions":[]})"),
       "JWT decoding failed: invalid claims: missing field `roles`"},
      {sign("right", hs256, R"({"sub":"u","exp":1.5,"iat":1000,"roles":[],"permissions":[]})"),
       "JWT decoding failed: invalid claims: invalid type: floating point, expected an integer from 0 to 2^64 - 1 "
       "for `exp`"},
      {sign("right", hs256, expired), "JWT decoding failed: the token has expired"},
  };
  for (auto& [token, expected] : cases) EXPECT_EQ(outcome(m.validate_token_at(token, 1500)), expected) << token;
}

TEST(Jwt, AnEmptySecretSignsOnlyForAnEmptySecret) {
  // A token signed under an empty secret validates only under an empty secret. A single space is a
  // different key, so the MAC differs.
  JwtManager empty = JwtManager::create("", 60);
  std::string token = empty.generate_token_at(100, "u", {}, {}).value();
  EXPECT_EQ(outcome(empty.validate_token_at(token, 100)), "ok");
  EXPECT_EQ(outcome(JwtManager::create(" ", 60).validate_token_at(token, 100)),
            "JWT decoding failed: invalid signature");
}

// These calls use the current clock: the largest exp is accepted, exp 10 is long past, and a token
// freshly issued by generate_token validates.
TEST(Jwt, ChecksAgainstTheWallClock) {
  JwtManager m = JwtManager::create("k", 60);
  EXPECT_EQ(outcome(m.validate_token(sign("k", R"({"alg":"HS256"})", R"({"sub":"u","exp":18446744073709551615,)"
                                                                      R"("iat":0,"roles":[],"permissions":[]})"))),
            "ok");
  EXPECT_EQ(outcome(m.validate_token(
                sign("k", R"({"alg":"HS256"})", R"({"sub":"u","exp":10,"iat":0,"roles":[],"permissions":[]})"))),
            "JWT decoding failed: the token has expired");
  EXPECT_EQ(outcome(m.validate_token(m.generate_token("u", {}, {}).value())), "ok");
}

}  // namespace
}  // namespace zolk::auth

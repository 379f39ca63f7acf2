// HS256 JSON Web Tokens under one shared secret: the claims record, the manager that issues
// and checks tokens, and the validation-options record (held, read by no operation).
// Covered by tests/native/auth/jwt_test.cpp and tests/python/test_auth.py (PyJWT as oracle).
//
// The token form: base64url (no padding) of the header {"typ":"JWT","alg":"HS256"}, ".", the
// compact claims object {"sub","exp","iat","roles","permissions"} in that order, ".", and the
// HMAC-SHA256 of the first two parts keyed with the secret's bytes. Checking accepts HS256
// only, requires `exp` and allows 60 seconds of leeway; it never reads `iat` or a not-before
// time and does not consult any revocation list.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zolk::auth {

class HmacSha256Key;

struct JwtClaims {
  std::string sub;
  uint64_t exp = 0;  // whole seconds since the Unix epoch
  uint64_t iat = 0;
  std::vector<std::string> roles;
  std::vector<std::string> permissions;
};

struct JwtValidationOptions {
  bool validate_exp = false;
  bool validate_iat = false;
  std::vector<std::string> required_roles;
  std::vector<std::string> required_permissions;
};

// The roles or permissions of a token to issue, read in place: strings or views of them.
class ClaimTexts {
 public:
  ClaimTexts(const std::vector<std::string>& texts) : strings_(texts.data()), size_(texts.size()) {}
  ClaimTexts(std::span<const std::string_view> texts) : views_(texts.data()), size_(texts.size()) {}
  ClaimTexts(const std::vector<std::string_view>& texts) : views_(texts.data()), size_(texts.size()) {}
  ClaimTexts(std::initializer_list<std::string_view> texts) : views_(texts.begin()), size_(texts.size()) {}
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const { return strings_ ? std::string_view(strings_[i]) : views_[i]; }

 private:
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  size_t size_;
};

// Seconds a token stays acceptable after its `exp`.
inline constexpr uint64_t kJwtLeewaySecs = 60;

// Immutable; copies share the prepared key, and any number of threads may issue and check
// tokens at once. The secret itself is not kept: only the key made from its bytes.
class JwtManager {
 public:
  // Any secret is accepted, the empty one included; its UTF-8 bytes are the raw HMAC key.
  static JwtManager create(std::string_view secret, uint64_t expiry_secs);

  uint64_t expiry_secs() const { return expiry_secs_; }

  // Failures are Error::other with "System time error: {}" (clock before the epoch) or
  // "JWT encoding failed: {}" (a text that is not UTF-8, an expiry past 2^64 - 1 seconds).
  Result<std::string> generate_token(std::string_view subject, ClaimTexts roles, ClaimTexts permissions) const;
  // Every refusal is Error::other with "JWT decoding failed: {}".
  Result<JwtClaims> validate_token(std::string_view token) const;

  // The same at a given wall-clock reading, in whole seconds since the epoch.
  Result<std::string> generate_token_at(uint64_t now, std::string_view subject, ClaimTexts roles,
                                        ClaimTexts permissions) const;
  Result<JwtClaims> validate_token_at(std::string_view token, uint64_t now) const;

 private:
  JwtManager(std::shared_ptr<const HmacSha256Key> key, uint64_t expiry_secs)
      : key_(std::move(key)), expiry_secs_(expiry_secs) {}

  std::shared_ptr<const HmacSha256Key> key_;
  uint64_t expiry_secs_;
};

// Reads a claims part (UTF-8 JSON text): an object with each of the five keys exactly once,
// other keys skipped, or an array of exactly the five values in order. False with the
// reason in `error` otherwise.
bool read_claims(std::string_view json, JwtClaims& out, std::string& error);

}  // namespace zolk::auth

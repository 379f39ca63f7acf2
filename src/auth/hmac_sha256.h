// HMAC-SHA256 under one key, prepared once: the key's inner and outer pad blocks are hashed
// when the key is made, so each MAC costs only the message's blocks and one more block.
// Immutable after construction and safe to share between threads.
// Covered by tests/native/auth/jwt_test.cpp (RFC 4231 vectors) and tests/python/test_auth.py.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;

namespace zolk::auth {

using Sha256Digest = std::array<unsigned char, 32>;

class HmacSha256Key {
 public:
  // Any bytes: the key is used raw, hashed first only when longer than one block.
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  Sha256Digest mac(std::string_view message) const;
  // Constant-time comparison of the MAC of `message` with `tag`; a tag of another length fails.
  bool verify(std::string_view message, std::string_view tag) const;

 private:
  evp_md_ctx_st* inner_;  // SHA-256 state after the key XOR ipad block
  evp_md_ctx_st* outer_;  // SHA-256 state after the key XOR opad block
};

}  // namespace zolk::auth

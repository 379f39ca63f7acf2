// Pre-keyed HMAC-SHA256 (RFC 2104) over OpenSSL's SHA-256; see hmac_sha256.h.
#include "auth/hmac_sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace zolk::auth {
namespace {

constexpr size_t kBlock = 64;

// One digest context per thread, reused by every MAC on that thread rather than made and
// freed for each.
struct ScratchContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ScratchContext() { EVP_MD_CTX_free(ctx); }
};
thread_local ScratchContext t_scratch;

// A failing digest call means OpenSSL itself is broken (out of memory, no SHA-256); a MAC
// computed anyway could accept a forged token, so this is fatal.
void check(int ok) {
  if (ok != 1) std::abort();
}

EVP_MD_CTX* absorbed_pad(const unsigned char* key, unsigned char pad) {
  unsigned char block[kBlock];
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>(key[i] ^ pad);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) std::abort();
  check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  check(EVP_DigestUpdate(ctx, block, kBlock));
  OPENSSL_cleanse(block, kBlock);
  return ctx;
}

}  // namespace

HmacSha256Key::HmacSha256Key(std::string_view key) {
  unsigned char padded[kBlock] = {};
  if (key.size() > kBlock) {
    unsigned int n = 0;
    check(EVP_Digest(key.data(), key.size(), padded, &n, EVP_sha256(), nullptr));
  } else {
    for (size_t i = 0; i < key.size(); ++i) padded[i] = static_cast<unsigned char>(key[i]);
  }
  inner_ = absorbed_pad(padded, 0x36);
  outer_ = absorbed_pad(padded, 0x5c);
  OPENSSL_cleanse(padded, kBlock);
}

HmacSha256Key::~HmacSha256Key() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
}

Sha256Digest HmacSha256Key::mac(std::string_view message) const {
  EVP_MD_CTX* w = t_scratch.ctx;
  if (!w) std::abort();
  Sha256Digest inner_hash, out;
  unsigned int n = 0;
  check(EVP_MD_CTX_copy_ex(w, inner_));
  check(EVP_DigestUpdate(w, message.data(), message.size()));
  check(EVP_DigestFinal_ex(w, inner_hash.data(), &n));
  check(EVP_MD_CTX_copy_ex(w, outer_));
  check(EVP_DigestUpdate(w, inner_hash.data(), inner_hash.size()));
  check(EVP_DigestFinal_ex(w, out.data(), &n));
  return out;
}

bool HmacSha256Key::verify(std::string_view message, std::string_view tag) const {
  if (tag.size() != Sha256Digest{}.size()) return false;
  Sha256Digest expected = mac(message);
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

}  // namespace zolk::auth

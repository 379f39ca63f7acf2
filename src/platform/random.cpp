// Per-thread generators behind random.h.
#include "platform/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/runtime/fork_generation.h"

namespace zolk::platform {
namespace {

// xoshiro256**: small, fast and statistically sound for sampling; seeded from the OS.
// A forked child seeds its copy afresh, or every worker of a pre-fork server would draw the
// forking thread's sequence (the same back-off jitter, the same sampling choices).
class Xoshiro {
 public:
  Xoshiro() { seed(); }
  uint64_t next() {
    if (seeded_.forked_since()) seed();
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  void seed() {
    std::random_device rd;
    for (auto& w : s_) w = (uint64_t(rd()) << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9e3779b97f4a7c15ull;
    seeded_ = runtime::ForkStamp();
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
  runtime::ForkStamp seeded_;
};

// One RAND_bytes call per 256 identifiers or 512 64-bit values: the call itself costs more
// than the bytes. A forked child starts with a copy of the forking thread's block; it refills
// before its first draw, or parent and child would hand out the same values.
class EntropyBuffer {
 public:
  void take(unsigned char* out, size_t n) {
    if (pos_ + n > buf_.size() || filled_.forked_since()) refill();
    std::memcpy(out, buf_.data() + pos_, n);
    // Used bytes are wiped, so a later memory disclosure does not reveal past identifiers.
    std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  void refill() {
    // RAND_bytes fails only when the CSPRNG cannot be seeded; an identifier from an
    // unseeded generator would be guessable, so this is treated as fatal.
    if (RAND_bytes(buf_.data(), int(buf_.size())) != 1) std::abort();
    pos_ = 0;
    filled_ = runtime::ForkStamp();
  }

  std::array<unsigned char, 4096> buf_{};
  size_t pos_ = 4096;
  runtime::ForkStamp filled_;
};

thread_local Xoshiro t_generator;
thread_local EntropyBuffer t_entropy;

}  // namespace

uint64_t random_u64() { return t_generator.next(); }

uint64_t unpredictable_u64() {
  uint64_t v;
  t_entropy.take(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

double random_unit() { return double(random_u64() >> 11) * 0x1.0p-53; }

UuidBytes uuid_v4_bytes() {
  UuidBytes b;
  t_entropy.take(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

void write_uuid_text(const UuidBytes& b, char* out) {
  // Two characters per byte from one table entry, the hyphens in their fixed places.
  static constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (int v = 0; v < 256; ++v) t[v] = {kHex[v >> 4], kHex[v & 0x0f]};
    return t;
  }();
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    std::memcpy(out + o, kPairs[b[i]].data(), 2);
    o += 2;
  }
}

std::string uuid_v4() {
  std::string out(36, '-');
  write_uuid_text(uuid_v4_bytes(), out.data());
  return out;
}

}  // namespace zolk::platform

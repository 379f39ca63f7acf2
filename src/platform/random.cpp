// Per-thread generators behind random.h.
#include "platform/random.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace zolk::platform {
namespace {

// xoshiro256**: small, fast and statistically sound for sampling; seeded from the OS.
class Xoshiro {
 public:
  Xoshiro() {
    std::random_device rd;
    for (auto& w : s_) w = (uint64_t(rd()) << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9e3779b97f4a7c15ull;
  }
  uint64_t next() {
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
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

// One RAND_bytes call per 256 identifiers: the call itself costs more than the bytes.
// A forked child starts with a copy of the forking thread's block; it throws that copy away,
// or parent and child would hand out the same identifiers.
class EntropyBuffer {
 public:
  void take(unsigned char* out, size_t n) {
    if (pos_ + n > buf_.size()) refill();
    std::memcpy(out, buf_.data() + pos_, n);
    // Used bytes are wiped, so a later memory disclosure does not reveal past identifiers.
    std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
  }

  void discard() {
    std::memset(buf_.data(), 0, buf_.size());
    pos_ = buf_.size();
  }

 private:
  void refill() {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, discard_in_child); });
    // RAND_bytes fails only when the CSPRNG cannot be seeded; an identifier from an
    // unseeded generator would be guessable, so this is treated as fatal.
    if (RAND_bytes(buf_.data(), int(buf_.size())) != 1) std::abort();
    pos_ = 0;
  }
  // Only the thread that called fork lives on in the child, so its block is the one to drop.
  static void discard_in_child();

  std::array<unsigned char, 4096> buf_{};
  size_t pos_ = 4096;
};

thread_local Xoshiro t_generator;
thread_local EntropyBuffer t_entropy;

void EntropyBuffer::discard_in_child() { t_entropy.discard(); }

}  // namespace

uint64_t random_u64() { return t_generator.next(); }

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

// Per-thread generators behind random.h.
#include "platform/random.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/runtime/fork_generation.h"

namespace zolk::platform {
namespace {

// Fills `out` from the kernel's pool. getrandom blocks only until the pool is first initialised,
// early in boot; a signal may cut a long read short. Any other failure leaves nothing unguessable
// to hand out, so it is fatal.
void fill_from_kernel(void* out, size_t n) {
  auto* at = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    at += got;
    n -= size_t(got);
  }
}

// Which process a per-thread block was filled in, told without a system call per draw: a getpid()
// (~70 ns here) would triple the cost of a draw (~33 ns for 16 bytes, its share of the refill
// included). One page that the kernel hands a forked child zeroed (MADV_WIPEONFORK, Linux 4.14)
// holds the generation of the blocks filled in this process. It is never 0 where it was set; a
// child finds 0 at its first draw, however it was made (glibc's fork, whose handlers the fork
// stamp relies on, or a bare clone), and takes a generation past every one its parent used: the
// counter beside the page is copied into the child, not wiped. A kernel without the advice gets
// the process id at each draw instead.
class ProcessGeneration {
 public:
  ProcessGeneration() {
    const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    if (::madvise(page, size, MADV_WIPEONFORK) == 0) wiped_ = new (page) std::atomic<uint64_t>(next());
    else ::munmap(page, size);
  }

  uint64_t current() {
    if (!wiped_) return uint64_t(::getpid());
    uint64_t generation = wiped_->load(std::memory_order_relaxed);
    if (generation != 0) return generation;
    // A child's first draw; its threads may meet here: one generation wins, the others take it.
    const uint64_t fresh = next();
    return wiped_->compare_exchange_strong(generation, fresh) ? fresh : generation;
  }

 private:
  uint64_t next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t>* wiped_ = nullptr;  // never unmapped
};

ProcessGeneration& process_generation() {
  static ProcessGeneration generation;  // made at the first draw, whatever static object makes it
  return generation;
}

// xoshiro256**: small, fast and statistically sound for sampling; seeded from the kernel.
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
    fill_from_kernel(s_.data(), sizeof s_);
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9e3779b97f4a7c15ull;
    seeded_ = runtime::ForkStamp();
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
  runtime::ForkStamp seeded_;
};

// One getrandom call per 256 identifiers or 512 64-bit values: the call itself costs as much as
// a few hundred bytes. A forked child starts with a copy of the forking thread's block; it
// refills before its first draw, or parent and child would hand out the same values: the block
// is stamped with the fork generation (bumped by a fork handler) and with the process
// generation (the kernel's wipe), so neither a missed handler nor a bare clone replays it.
class EntropyBuffer {
 public:
  void take(unsigned char* out, size_t n) {
    const uint64_t process = process_generation().current();
    if (pos_ + n > buf_.size() || filled_.forked_since() || process_ != process) refill(process);
    std::memcpy(out, buf_.data() + pos_, n);
    // Used bytes are wiped, so a later memory disclosure does not reveal past identifiers.
    std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  void refill(uint64_t process) {
    fill_from_kernel(buf_.data(), buf_.size());
    pos_ = 0;
    filled_ = runtime::ForkStamp();
    process_ = process;
  }

  std::array<unsigned char, 4096> buf_{};
  size_t pos_ = 4096;
  runtime::ForkStamp filled_;
  uint64_t process_ = 0;
};

// No destructor runs as a thread or the process ends: a draw works in any exit handler, and a
// thread that leaves during the exit touches nothing another library's exit clean-up frees
// (#70: OpenSSL's per-thread state did).
static_assert(std::is_trivially_destructible_v<ProcessGeneration> && std::is_trivially_destructible_v<Xoshiro> &&
              std::is_trivially_destructible_v<EntropyBuffer>);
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

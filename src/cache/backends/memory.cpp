// The in-process backend: sixteen shards, each a flat hash map behind a reader-writer lock. An
// entry is kept compactly, because a cache of a million small values is the common case: the
// key inline in its slot when short, the value and its form in one heap block reused in place
// when a new value fits, and the expiry as one number (kNever for none). Nothing reads an
// entry's last-access time, so it is not stored.
// Covered by tests/native/cache/memory_test.cpp and tests/native/cache/stress_test.cpp.
#include "cache/backends/memory.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace zolk::cache::backends {
namespace {

constexpr uint64_t kNever = UINT64_MAX;

// A key of up to 12 bytes lives in the slot itself; a longer one in a heap block that starts
// with its length. 16 bytes either way.
class KeyText {
 public:
  explicit KeyText(std::string_view s) {
    if (s.size() <= kInline) {
      size_ = uint32_t(s.size());
      std::memcpy(bytes_, s.data(), s.size());
      return;
    }
    size_ = kOnHeap;
    auto* block = static_cast<char*>(::operator new(sizeof(size_t) + s.size()));
    const size_t n = s.size();
    std::memcpy(block, &n, sizeof n);
    std::memcpy(block + sizeof n, s.data(), n);
    std::memcpy(bytes_ + 4, &block, sizeof block);
  }
  KeyText(KeyText&& o) noexcept : size_(o.size_) {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.size_ = 0;
  }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  ~KeyText() {
    if (size_ == kOnHeap) ::operator delete(heap());
  }

  std::string_view view() const {
    if (size_ != kOnHeap) return {bytes_, size_};
    size_t n;
    std::memcpy(&n, heap(), sizeof n);
    return {heap() + sizeof n, n};
  }

 private:
  static constexpr uint32_t kInline = 12;
  static constexpr uint32_t kOnHeap = UINT32_MAX;
  char* heap() const {
    char* p;
    std::memcpy(&p, bytes_ + 4, sizeof p);
    return p;
  }
  uint32_t size_;
  char bytes_[12];
};
static_assert(sizeof(KeyText) == 16);

using Form = InlineCache::Form;

// A stored value, its form and its expiry. The value's bytes follow their length in one heap
// block, whose top bit carries the form; a new value that fits the block overwrites it
// without a new allocation.
class Entry {
  static constexpr size_t kKeepAnyway = 128;
  static constexpr size_t kPlainBit = size_t(1) << (sizeof(size_t) * 8 - 1);

 public:
  Entry(std::string_view value, uint64_t expires_at, Form form)
      : expires_at_(expires_at), block_(make_block(value, form)) {}
  Entry(Entry&& o) noexcept : expires_at_(o.expires_at_), block_(std::exchange(o.block_, nullptr)) {}
  Entry& operator=(Entry&& o) noexcept {
    std::swap(expires_at_, o.expires_at_);
    std::swap(block_, o.block_);
    return *this;
  }
  ~Entry() { std::free(block_); }

  void assign(std::string_view value, uint64_t expires_at, Form form) {
    expires_at_ = expires_at;
    // A block past kKeepAnyway bytes is reused only while at least half of it is needed, so a
    // large value replaced by a small one gives its memory back.
    const size_t needed = sizeof(size_t) + value.size(), usable = malloc_usable_size(block_);
    if (needed <= usable && (usable <= kKeepAnyway || needed * 2 >= usable)) {
      write(block_, value, form);
    } else {
      std::free(block_);
      block_ = make_block(value, form);
    }
  }
  std::string_view value() const { return {block_ + sizeof(size_t), header() & ~kPlainBit}; }
  Form form() const { return header() & kPlainBit ? Form::PlainAscii : Form::Opaque; }
  std::optional<uint64_t> expires_at() const {
    return expires_at_ == kNever ? std::nullopt : std::optional<uint64_t>(expires_at_);
  }
  // Expired from the second named by the expiry on; kNever is never reached, and an entry
  // without a lifetime costs no reading of the clock.
  bool expired() const { return expires_at_ != kNever && now_seconds() >= expires_at_; }

 private:
  size_t header() const {
    size_t h;
    std::memcpy(&h, block_, sizeof h);
    return h;
  }
  static char* make_block(std::string_view value, Form form) {
    auto* block = static_cast<char*>(std::malloc(sizeof(size_t) + value.size()));
    if (!block) throw std::bad_alloc();
    write(block, value, form);
    return block;
  }
  static void write(char* block, std::string_view value, Form form) {
    const size_t h = value.size() | (form == Form::PlainAscii ? kPlainBit : 0);
    std::memcpy(block, &h, sizeof h);
    std::memcpy(block + sizeof h, value.data(), value.size());
  }
  uint64_t expires_at_;
  char* block_;
};

uint64_t expiry_of(std::optional<uint64_t> ttl_seconds) {
  return ttl_seconds ? expiry_after(now_seconds(), *ttl_seconds) : kNever;
}

// A key being looked up, with its hash worked out once: it picks the shard, and the shard's
// map takes it as it stands instead of hashing the text again.
struct Probe {
  explicit Probe(std::string_view k) : text(k), hash(std::hash<std::string_view>()(k)) {}
  std::string_view text;
  size_t hash;
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const Probe& p) const { return p.hash; }
  size_t operator()(const KeyText& k) const { return std::hash<std::string_view>()(k.view()); }
};

struct KeyEqual {
  using is_transparent = void;
  static std::string_view text(const Probe& p) { return p.text; }
  static std::string_view text(const KeyText& k) { return k.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return text(a) == text(b); }
};

// One lock per shard, so that callers on different keys rarely meet: 16 shards measured well
// against both 1 and 8 threads. Each shard counts its own gets, beside its lock: one counter
// for the whole cache, written by every get, was the costliest part of eight threads' gets.
// Aligned to a cache line, so that two shards never share one. The map starts empty, with no
// capacity: a fresh cache costs its sixteen empty shards, 2 KB.
struct alignas(64) Shard {
  mutable std::shared_mutex mutex;
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  boost::unordered_flat_map<KeyText, Entry, KeyHash, KeyEqual> entries;
};

constexpr size_t kShardBits = 4;

// The shard comes from a multiplicative mix of the hash, not from its bits as they stand: the
// map inside mixes the hash its own way, so the keys of one shard still spread over its table.
size_t shard_index(size_t hash) { return (hash * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits); }

// Removes the entry under `key` only while it is expired: it is looked at again under the
// exclusive lock, so a value another caller stored after the expired one was seen survives.
void remove_if_expired(Shard& shard, const Probe& key) {
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it != shard.entries.end() && it->second.expired()) shard.entries.erase(it);
}

}  // namespace

struct MemoryCache::Map {
  std::array<Shard, size_t(1) << kShardBits> shards;
  Shard& shard_of(const Probe& key) { return shards[shard_index(key.hash)]; }
};

MemoryCache::MemoryCache() : map_(std::make_unique<Map>()) {}
MemoryCache::~MemoryCache() = default;

bool MemoryCache::get_now(std::string_view key, std::string& out, Found* found) {
  const Probe probe(key);
  Shard& shard = map_->shard_of(probe);
  bool hit = false, expired = false;
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(probe);
    if (it != shard.entries.end()) {
      const Entry& e = it->second;
      expired = e.expired();
      if (!expired) {
        out.assign(e.value());
        if (found) *found = {e.form(), e.expires_at()};
        hit = true;
      }
    }
  }
  if (expired) remove_if_expired(shard, probe);
  (hit ? shard.hits : shard.misses).fetch_add(1, std::memory_order_relaxed);
  return hit;
}

void MemoryCache::set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds,
                          Form form) {
  const uint64_t expires_at = expiry_of(ttl_seconds);
  const Probe probe(key);
  Shard& shard = map_->shard_of(probe);
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(probe);
  if (it != shard.entries.end()) {
    it->second.assign(value, expires_at, form);
  } else {
    shard.entries.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(value, expires_at, form));
  }
}

bool MemoryCache::delete_now(std::string_view key) {
  const Probe probe(key);
  Shard& shard = map_->shard_of(probe);
  std::unique_lock lock(shard.mutex);
  return shard.entries.erase(probe) != 0;
}

// Each shard's map is swapped for an empty one rather than cleared: clear() keeps the table the
// map grew to, holding its memory for as long as the cache lives. The old entries are freed
// after the lock is released, so callers of that shard wait only for the swap.
void MemoryCache::clear_now() {
  for (Shard& shard : map_->shards) {
    decltype(shard.entries) emptied;
    std::unique_lock lock(shard.mutex);
    shard.entries.swap(emptied);
  }
}

CacheStats MemoryCache::stats_now() const {
  CacheStats s;
  for (const Shard& shard : map_->shards) {
    s.hits += shard.hits.load(std::memory_order_relaxed);
    s.misses += shard.misses.load(std::memory_order_relaxed);
  }
  return s;
}

// Only the sum over the shards is ever read, so any shard may hold these.
void MemoryCache::count_hits(uint64_t hits) { map_->shards[0].hits.fetch_add(hits, std::memory_order_relaxed); }

size_t MemoryCache::cleanup_expired_now() {
  size_t removed = 0;
  for (Shard& shard : map_->shards) {
    std::unique_lock lock(shard.mutex);
    removed += erase_if(shard.entries, [](const auto& item) { return item.second.expired(); });
  }
  return removed;
}

bool MemoryCache::exists_now(std::string_view key) {
  const Probe probe(key);
  Shard& shard = map_->shard_of(probe);
  bool expired;
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(probe);
    if (it == shard.entries.end()) return false;
    expired = it->second.expired();
  }
  if (expired) remove_if_expired(shard, probe);
  return !expired;
}

std::vector<std::string> MemoryCache::keys_now() const {
  std::vector<std::string> out;
  for (const Shard& shard : map_->shards) {
    std::shared_lock lock(shard.mutex);
    out.reserve(out.size() + shard.entries.size());
    for (const auto& [key, entry] : shard.entries) out.emplace_back(key.view());
  }
  return out;
}

Task<Result<std::optional<std::string>>> MemoryCache::get(std::string_view key) {
  std::string value;
  if (!get_now(key, value)) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(value));
}

Task<Result<std::optional<std::string>>> MemoryCache::get_stored(std::string_view key) { return get(key); }

Task<Status> MemoryCache::set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) {
  set_now(key, value, ttl_seconds);
  co_return Status();
}

Task<Result<bool>> MemoryCache::delete_(std::string_view key) { co_return delete_now(key); }

Task<Status> MemoryCache::clear() {
  clear_now();
  co_return Status();
}

Task<CacheStats> MemoryCache::stats() { co_return stats_now(); }

Task<Result<size_t>> MemoryCache::cleanup_expired() { co_return cleanup_expired_now(); }

Task<bool> MemoryCache::exists(std::string_view key) { co_return exists_now(key); }

Task<Result<std::vector<std::string>>> MemoryCache::keys() { co_return keys_now(); }

}  // namespace zolk::cache::backends

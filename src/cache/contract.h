// The cache contract every backend implements, the entry record and the statistics record.
// A backend is one class under cache/backends that overrides the eight operations get ..
// keys and the stored read beside get; the batch and pattern operations are written once
// here over those eight. A backend that never waits also offers its operations inline.
// Covered by tests/native/cache/contract_test.cpp and tests/python/test_cache.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace zolk::cache {

// Whole seconds since the Unix epoch from the wall clock; 0 when the clock stands before it.
uint64_t now_seconds();

// now + ttl, saturating: a lifetime too long to count never wraps round to an early expiry.
inline uint64_t expiry_after(uint64_t now, uint64_t ttl_seconds) {
  uint64_t at = now + ttl_seconds;
  return at < now ? UINT64_MAX : at;
}

// One cache entry. Expired from the second named by expires_at on; a lifetime of 0 gives an
// entry expired from its creation.
struct CachedValue {
  std::string value;
  std::optional<uint64_t> expires_at;
  std::optional<uint64_t> last_accessed;

  CachedValue() : CachedValue(std::string(), std::nullopt) {}
  CachedValue(std::string value, std::optional<uint64_t> ttl_seconds);

  void touch() { last_accessed = now_seconds(); }
  bool is_expired() const { return expires_at && now_seconds() >= *expires_at; }
};

// The statistics of one backend; which fields a backend fills is its own business.
struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;
  size_t memory_usage_bytes = 0;
  double avg_hit_rate = 0.0;
  uint64_t hit_count = 0;
  uint64_t miss_count = 0;
  uint64_t eviction_count = 0;
};

class InlineCache;

// The asynchronous cache. Implementations are shared by many holders and must accept calls
// from any thread or task at once. Key and value views are borrowed for the call only;
// results belong to the caller. stats and exists cannot fail: a backend reports a neutral
// value instead.
class Cache {
 public:
  virtual ~Cache() = default;

  // The value under the key as this backend's read rule gives it.
  virtual Task<Result<std::optional<std::string>>> get(std::string_view key) = 0;
  // The text under the key exactly as it was stored, with no read rule applied: what the
  // cache manager reads, so that its value encoding alone decides what a stored text means.
  // A present text counts as a hit and a missing one as a miss, whatever get would make of
  // the text; it fails only where get can fail.
  virtual Task<Result<std::optional<std::string>>> get_stored(std::string_view key) = 0;
  virtual Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) = 0;
  // True when an entry was present and has been removed.
  virtual Task<Result<bool>> delete_(std::string_view key) = 0;
  virtual Task<Status> clear() = 0;
  virtual Task<CacheStats> stats() = 0;
  // The number of expired entries removed.
  virtual Task<Result<size_t>> cleanup_expired() = 0;
  virtual Task<bool> exists(std::string_view key) = 0;
  virtual Task<Result<std::vector<std::string>>> keys() = 0;

  // The operations answered on the caller's thread, for a backend that never waits (the
  // in-process one); null for a backend that does. The view lives as long as the backend.
  virtual InlineCache* inline_access() { return nullptr; }

  // Batches run one inner operation at a time, in order, and stop at the first failure,
  // which they return unchanged; what was done before it stays done. No batch is atomic.
  Task<Result<std::vector<std::optional<std::string>>>> get_multi(std::vector<std::string> keys);
  Task<Status> set_multi(std::vector<std::pair<std::string, std::string>> items, std::optional<uint64_t> ttl_seconds);
  Task<Result<size_t>> delete_multi(std::vector<std::string> keys);
  Task<std::vector<bool>> exists_multi(std::vector<std::string> keys);
  // Deletes every listed key in which the regular expression (RE2 syntax) matches anywhere.
  // A pattern RE2 refuses gives Other "Invalid pattern: {}", after the keys were listed.
  Task<Result<size_t>> delete_by_pattern(std::string pattern);
};

// A backend's operations answered at once, without a loop: the in-process backend offers them
// through Cache::inline_access, and the cache manager then runs its calls inline. Same rules
// as the awaited operations; get_now reads the stored text, as Cache::get_stored does.
class InlineCache {
 public:
  // What a writer vouches for about a stored text. PlainAscii: a JSON string whose characters
  // between the quotes are ASCII and need no escape, so a reader may take them as they stand.
  enum class Form : uint8_t { Opaque, PlainAscii };
  // What get_now found beside the text: its form and its expiry (absent: never expires).
  struct Found {
    Form form = Form::Opaque;
    std::optional<uint64_t> expires_at;
  };

  // Copies the stored text into `out` (reusing its buffer) and counts a hit, or counts a miss;
  // an expired entry is a miss and is removed.
  virtual bool get_now(std::string_view key, std::string& out, Found* found = nullptr) = 0;
  virtual void set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds,
                       Form form = Form::Opaque) = 0;
  virtual bool delete_now(std::string_view key) = 0;
  virtual void clear_now() = 0;
  virtual CacheStats stats_now() const = 0;
  virtual size_t cleanup_expired_now() = 0;
  virtual bool exists_now(std::string_view key) = 0;
  // Adds hits that a reader in front of the cache answered for it (a memo of values already
  // read), so that the statistics count every read.
  virtual void count_hits(uint64_t hits) = 0;

 protected:
  ~InlineCache() = default;
};

}  // namespace zolk::cache

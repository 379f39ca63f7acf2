// The in-process cache backend: a concurrent hash map from key to value and expiry, with hit
// and miss counts. No limits, no eviction, no background work: an expired entry stays until
// an operation meets it. Covered by tests/native/cache/memory_test.cpp.
#pragma once

#include <atomic>
#include <memory>

#include "cache/contract.h"

namespace zolk::cache::backends {

class MemoryCache final : public Cache {
 public:
  MemoryCache();
  ~MemoryCache() override;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The contract: each operation completes at once, and none fails.
  Task<Result<std::optional<std::string>>> get(std::string_view key) override;
  Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) override;
  Task<Result<bool>> delete_(std::string_view key) override;
  Task<Status> clear() override;
  Task<CacheStats> stats() override;
  Task<Result<size_t>> cleanup_expired() override;
  Task<bool> exists(std::string_view key) override;
  Task<Result<std::vector<std::string>>> keys() override;

  // What a writer vouches for about a stored text. PlainAscii: a JSON string whose characters
  // between the quotes are ASCII and need no escape, so a reader may take them as they stand.
  enum class Form : uint8_t { Opaque, PlainAscii };

  // The same operations answered inline, for callers that run no loop. get_now copies the
  // stored value into `out` (reusing its buffer), gives its form when asked, and counts a hit
  // or a miss; an expired entry counts as a miss and is removed, unless another caller
  // replaced it meanwhile.
  bool get_now(std::string_view key, std::string& out, Form* form = nullptr);
  void set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds,
               Form form = Form::Opaque);
  bool delete_now(std::string_view key);
  void clear_now();
  CacheStats stats_now() const;
  size_t cleanup_expired_now();
  bool exists_now(std::string_view key);
  std::vector<std::string> keys_now() const;

 private:
  struct Map;
  std::unique_ptr<Map> map_;
  // Counted with atomics rather than under a lock: a get costs one relaxed increment.
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace zolk::cache::backends

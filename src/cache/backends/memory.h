// The in-process cache backend: a sharded hash map from key to value and expiry, with hit and
// miss counts. No limits, no eviction, no background work: an expired entry stays until an
// operation meets it. Any thread may call any operation at once; each lookup, insert or
// removal is atomic for its key. Covered by tests/native/cache/memory_test.cpp.
#pragma once

#include <memory>

#include "cache/contract.h"

namespace zolk::cache::backends {

class MemoryCache final : public Cache, public InlineCache {
 public:
  MemoryCache();
  ~MemoryCache() override;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The contract: each operation completes at once, and none fails.
  Task<Result<std::optional<std::string>>> get(std::string_view key) override;
  // The same as get: this backend gives back what was stored.
  Task<Result<std::optional<std::string>>> get_stored(std::string_view key) override;
  Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) override;
  Task<Result<bool>> delete_(std::string_view key) override;
  Task<Status> clear() override;
  Task<CacheStats> stats() override;
  Task<Result<size_t>> cleanup_expired() override;
  Task<bool> exists(std::string_view key) override;
  Task<Result<std::vector<std::string>>> keys() override;

  InlineCache* inline_access() override { return this; }

  // The inline operations (InlineCache): each completes at once. An expired entry met by
  // get_now or exists_now is removed unless another caller replaced it meanwhile.
  bool get_now(std::string_view key, std::string& out, Found* found = nullptr) override;
  void set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds,
               Form form = Form::Opaque) override;
  bool delete_now(std::string_view key) override;
  void clear_now() override;
  CacheStats stats_now() const override;
  size_t cleanup_expired_now() override;
  bool exists_now(std::string_view key) override;
  void count_hits(uint64_t hits) override;
  std::vector<std::string> keys_now() const;

 private:
  struct Map;
  std::unique_ptr<Map> map_;
};

}  // namespace zolk::cache::backends

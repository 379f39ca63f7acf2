// How the two tiers of the two-tier cache compose. Each operation awaits the in-process tier
// before the Redis tier; the two never run side by side, and no operation is atomic across
// them.
#include "cache/backends/hybrid.h"

#include <functional>
#include <unordered_set>

namespace zolk::cache::backends {

Task<Result<std::shared_ptr<HybridCache>>> HybridCache::connect(std::string_view url,
                                                                platform::redis::ClientOptions options) {
  auto memory = std::make_shared<MemoryCache>();
  Result<std::shared_ptr<RedisCache>> redis = co_await RedisCache::connect(url, options);
  if (!redis) co_return std::move(redis).error();
  co_return std::make_shared<HybridCache>(std::move(memory), std::move(*redis));
}

size_t HybridCache::WriteCounts::stripe_of(std::string_view key) { return std::hash<std::string_view>{}(key) % kStripes; }

uint64_t HybridCache::WriteCounts::begun_in(size_t stripe) const {
  return writes_[stripe].begun.load() + clears_.begun.load();
}

// A write counts itself running before begun, and a read loads begun before running: a read
// that sees a write begun also sees it running, unless it has ended.
HybridCache::WriteCounts::Seen HybridCache::WriteCounts::seen(std::string_view key) {
  const size_t stripe = stripe_of(key);
  const uint64_t begun = begun_in(stripe);
  const bool settled = writes_[stripe].running.load() == 0 && clears_.running.load() == 0;
  return {stripe, begun, settled};
}

HybridCache::WriteCounts::Running HybridCache::WriteCounts::begin(Counts& counts) {
  std::lock_guard<std::mutex> hold(lock_);
  counts.running.fetch_add(1);
  counts.begun.fetch_add(1);
  return Running(counts.running);
}

HybridCache::WriteCounts::Running HybridCache::WriteCounts::begin_write(std::string_view key) {
  return begin(writes_[stripe_of(key)]);
}

HybridCache::WriteCounts::Running HybridCache::WriteCounts::begin_clear() { return begin(clears_); }

void HybridCache::WriteCounts::copy_if_unwritten(MemoryCache& memory, std::string_view key, std::string_view value,
                                                 Seen before) {
  std::lock_guard<std::mutex> hold(lock_);
  if (before.settled && begun_in(before.stripe) == before.begun) memory.set_now(key, value, kCopiedTtlSeconds);
}

// One walk for both reads: the in-process tier, then Redis, a Redis hit copied into the
// in-process tier as the same read gave it. get_stored's copy thus keeps the stored form, so
// that a warm and a cold read give the cache manager the same text. The write counts are
// read only once the in-process tier has missed, so a hit costs nothing more: a write still
// running then, or begun after, stops the copy, and one ended before has reached Redis, whose
// answer is then at least as new as it.
Task<Result<std::optional<std::string>>> HybridCache::read_through(std::string_view key, TierRead read) {
  if (made_.forked_since()) co_return co_await ((*redis_).*read)(key);
  Result<std::optional<std::string>> local = co_await ((*memory_).*read)(key);
  if (local && *local) co_return std::move(local);
  const WriteCounts::Seen writes_before = writes_.seen(key);
  Result<std::optional<std::string>> remote = co_await ((*redis_).*read)(key);
  if (!remote || !*remote) co_return std::optional<std::string>();
  writes_.copy_if_unwritten(*memory_, key, **remote, writes_before);
  co_return std::move(remote);
}

Task<Result<std::optional<std::string>>> HybridCache::get(std::string_view key) {
  return read_through(key, &Cache::get);
}

Task<Result<std::optional<std::string>>> HybridCache::get_stored(std::string_view key) {
  return read_through(key, &Cache::get_stored);
}

Task<Status> HybridCache::set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) {
  if (made_.forked_since()) co_return co_await redis_->set(key, value, ttl_seconds);
  const WriteCounts::Running writing = writes_.begin_write(key);
  Status local = co_await memory_->set(key, value, ttl_seconds);
  if (!local) co_return local;
  co_return co_await redis_->set(key, value, ttl_seconds);
}

Task<Result<bool>> HybridCache::delete_(std::string_view key) {
  if (made_.forked_since()) co_return co_await redis_->delete_(key);
  const WriteCounts::Running writing = writes_.begin_write(key);
  Result<bool> local = co_await memory_->delete_(key);
  if (!local) co_return local;
  Result<bool> remote = co_await redis_->delete_(key);
  if (!remote) co_return remote;
  co_return *local || *remote;
}

Task<Status> HybridCache::clear() {
  if (made_.forked_since()) co_return co_await redis_->clear();
  const WriteCounts::Running clearing = writes_.begin_clear();
  Status local = co_await memory_->clear();
  if (!local) co_return local;
  co_return co_await redis_->clear();
}

Task<CacheStats> HybridCache::stats() {
  if (made_.forked_since()) co_return co_await redis_->stats();
  CacheStats m = co_await memory_->stats();
  CacheStats r = co_await redis_->stats();
  CacheStats sum;
  sum.hits = m.hits + r.hits;
  sum.misses = m.misses + r.misses;
  sum.entries = m.entries + r.entries;
  sum.memory_usage_bytes = m.memory_usage_bytes + r.memory_usage_bytes;
  sum.avg_hit_rate = (m.avg_hit_rate + r.avg_hit_rate) * 0.5;
  sum.hit_count = m.hit_count + r.hit_count;
  sum.miss_count = m.miss_count + r.miss_count;
  sum.eviction_count = m.eviction_count + r.eviction_count;
  co_return sum;
}

Task<Result<size_t>> HybridCache::cleanup_expired() {
  if (made_.forked_since()) co_return co_await redis_->cleanup_expired();
  Result<size_t> local = co_await memory_->cleanup_expired();
  if (!local) co_return local;
  Result<size_t> remote = co_await redis_->cleanup_expired();
  if (!remote) co_return remote;
  co_return *local + *remote;
}

Task<bool> HybridCache::exists(std::string_view key) {
  if (made_.forked_since()) co_return co_await redis_->exists(key);
  bool local = co_await memory_->exists(key);  // not inside the condition: g++ 12 miscompiles it
  if (local) co_return true;
  co_return co_await redis_->exists(key);
}

Task<Result<std::vector<std::string>>> HybridCache::keys() {
  if (made_.forked_since()) co_return co_await redis_->keys();
  Result<std::vector<std::string>> local = co_await memory_->keys();
  if (!local) co_return local;
  Result<std::vector<std::string>> remote = co_await redis_->keys();
  if (!remote) co_return remote;
  std::vector<std::string> merged = std::move(*local);
  std::unordered_set<std::string> listed(merged.begin(), merged.end());
  for (std::string& key : *remote)
    if (listed.insert(key).second) merged.push_back(std::move(key));
  co_return merged;
}

}  // namespace zolk::cache::backends

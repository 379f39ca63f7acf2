// The two-tier cache: an in-process tier in front of a Redis tier. Reads try the in-process
// tier first and copy a Redis hit into it for an hour, unless a write of the key ran while
// they read; writes, removals and clears go to both, the in-process tier first, one after the
// other. In a child forked since the cache was made, every call goes to the Redis tier alone,
// whose client is the parent's and fails it at once (a read misses): the in-process tier and
// the write counts are copies of the parent's, whose locks the fork may have copied held, and
// a value set there would outlive the Redis tier's refusal. Covered by
// tests/native/cache/hybrid_test.cpp and tests/native/platform/fork_test.cpp.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "cache/backends/memory.h"
#include "cache/backends/redis.h"
#include "platform/runtime/fork_generation.h"

namespace zolk::cache::backends {

class HybridCache final : public Cache {
 public:
  // The lifetime of a value copied from Redis into the in-process tier.
  static constexpr uint64_t kCopiedTtlSeconds = 3600;

  // A new in-process tier and a Redis tier on `url`; the Redis cache's failure unchanged.
  static Task<Result<std::shared_ptr<HybridCache>>> connect(std::string_view url,
                                                            platform::redis::ClientOptions options = {});

  HybridCache(std::shared_ptr<MemoryCache> memory, std::shared_ptr<RedisCache> redis)
      : memory_(std::move(memory)), redis_(std::move(redis)) {}

  // Never fails: a failing tier reads as a miss. Each tier answers by its own read rule, and
  // a Redis hit is copied into the in-process tier as read, unless a write, removal or clear
  // of the key was still running when the in-process tier missed or began after: the value
  // read is then answered but not copied, since it may be older than the write.
  Task<Result<std::optional<std::string>>> get(std::string_view key) override;
  // The same walk over the stored texts: a Redis hit is copied in its stored form, so that
  // one entry gives the cache manager the same text whichever tier answers. A reader that
  // mixes get and get_stored on one two-tier cache may find the other's copy.
  Task<Result<std::optional<std::string>>> get_stored(std::string_view key) override;
  // The first failure, unchanged; work done on the in-process tier before a Redis failure
  // stays done, so the tiers may then differ.
  Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) override;
  Task<Result<bool>> delete_(std::string_view key) override;  // true when either tier removed one
  Task<Status> clear() override;
  // Fields summed over the tiers; avg_hit_rate the mean of the two.
  Task<CacheStats> stats() override;
  Task<Result<size_t>> cleanup_expired() override;
  Task<bool> exists(std::string_view key) override;  // Redis is asked only on an in-process miss
  // The in-process keys, then the Redis keys not already listed.
  Task<Result<std::vector<std::string>>> keys() override;

 private:
  // The writes begun so far and those still running, so that a read can tell whether one ran
  // while it waited on Redis: begun after its in-process miss, or begun earlier and not yet
  // through Redis (a clear's DEL goes out after its KEYS, behind a read's GET). Keys share kStripes
  // counts by hash, and clears have counts of their own: a write of another key in the same
  // stripe only costs a copy. A write counts itself, and a read checks the counts and copies,
  // under one lock, so a write either comes before the check or finds the copy made and
  // overwrites it.
  class WriteCounts {
   public:
    // What a read saw when the in-process tier missed: its key's stripe, the writes begun
    // there, and whether none of them was still running.
    struct Seen {
      size_t stripe;
      uint64_t begun;
      bool settled;
    };
    // Counts a write as running until it goes out of scope.
    class Running {
     public:
      explicit Running(std::atomic<uint64_t>& running) : running_(running) {}
      Running(const Running&) = delete;
      Running& operator=(const Running&) = delete;
      ~Running() { running_.fetch_sub(1); }

     private:
      std::atomic<uint64_t>& running_;
    };

    Seen seen(std::string_view key);
    [[nodiscard]] Running begin_write(std::string_view key);
    [[nodiscard]] Running begin_clear();
    // Stores `value` in `memory` for kCopiedTtlSeconds if no write was running at `before`
    // and none began since.
    void copy_if_unwritten(MemoryCache& memory, std::string_view key, std::string_view value, Seen before);

   private:
    static constexpr size_t kStripes = 64;
    // The writes of one stripe, or the clears.
    struct Counts {
      std::atomic<uint64_t> begun{0};
      std::atomic<uint64_t> running{0};
    };
    static size_t stripe_of(std::string_view key);
    uint64_t begun_in(size_t stripe) const;
    Running begin(Counts& counts);

    std::mutex lock_;
    std::array<Counts, kStripes> writes_{};
    Counts clears_;
  };

  using TierRead = Task<Result<std::optional<std::string>>> (Cache::*)(std::string_view);
  Task<Result<std::optional<std::string>>> read_through(std::string_view key, TierRead read);

  std::shared_ptr<MemoryCache> memory_;
  std::shared_ptr<RedisCache> redis_;
  WriteCounts writes_;
  platform::runtime::ForkStamp made_;
};

}  // namespace zolk::cache::backends

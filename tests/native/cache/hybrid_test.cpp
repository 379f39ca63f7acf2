// The two-tier cache against the real server: which tier answers, what is copied where, and
// how keys and statistics merge.
#include "cache/backends/hybrid.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "run_task.h"

namespace zolk::cache::backends {
namespace {

using test::run;

// ctest runs each test in a process of its own, side by side: every test gets a database of
// its own, since clear and keys see a whole one.
struct Tiers {
  std::shared_ptr<MemoryCache> memory = std::make_shared<MemoryCache>();
  std::shared_ptr<RedisCache> redis;
  HybridCache both;

  explicit Tiers(int db)
      : redis(run(RedisCache::connect("redis://127.0.0.1:6379/" + std::to_string(db))).value()),
        both(memory, redis) {
    (void)run(redis->clear());
  }
  ~Tiers() { (void)run(redis->clear()); }
};

std::string read(Cache& cache, std::string_view key) {
  Result<std::optional<std::string>> got = run(cache.get(key));
  return got && *got ? **got : "absent";
}

TEST(HybridCacheTest, ReadsPreferTheMemoryTierAndCopyRedisHits) {
  Tiers t(11);
  ASSERT_TRUE(run(t.both.set("zolk:cache:a", "one", std::nullopt)).ok());
  EXPECT_EQ(read(t.both, "zolk:cache:a"), "one");
  EXPECT_EQ(run(t.redis->stats()).hits, 0u);  // answered in process

  // get copies a Redis hit as Redis's read rule gives it (a JSON string's content);
  // get_stored copies the stored form, which the cache manager decodes itself.
  ASSERT_TRUE(run(t.redis->set("zolk:cache:b", "\"two\"", 5)).ok());
  EXPECT_EQ(read(t.both, "zolk:cache:b"), "two");
  EXPECT_EQ(run(t.redis->stats()).hits, 1u);
  EXPECT_EQ(read(*t.memory, "zolk:cache:b"), "two");  // copied, with an hour to live
  EXPECT_EQ(read(t.both, "zolk:cache:b"), "two");
  EXPECT_EQ(run(t.redis->stats()).hits, 1u);

  ASSERT_TRUE(run(t.redis->set("zolk:cache:c", "\"three\"", 5)).ok());
  EXPECT_EQ(run(t.both.get_stored("zolk:cache:c")).value(), "\"three\"");
  EXPECT_EQ(run(t.memory->get_stored("zolk:cache:c")).value(), "\"three\"");

  EXPECT_EQ(read(t.both, "zolk:cache:none"), "absent");
  EXPECT_EQ(run(t.redis->stats()).misses, 1u);
}

TEST(HybridCacheTest, WritesAndRemovalsReachBothTiers) {
  Tiers t(13);
  ASSERT_TRUE(run(t.memory->set("zolk:cache:m", "x", std::nullopt)).ok());
  EXPECT_TRUE(run(t.both.exists("zolk:cache:m")));  // without asking Redis
  ASSERT_TRUE(run(t.redis->set("zolk:cache:r", "y", std::nullopt)).ok());
  EXPECT_TRUE(run(t.both.exists("zolk:cache:r")));
  EXPECT_TRUE(run(t.both.delete_("zolk:cache:r")).value());
  EXPECT_FALSE(run(t.both.delete_("zolk:cache:r")).value());
  EXPECT_FALSE(run(t.redis->exists("zolk:cache:r")));

  Status zero = run(t.both.set("zolk:cache:z", "v", 0));  // Redis refuses a lifetime of 0
  EXPECT_EQ(zero.error().display(), "Redis set error: ERR invalid expire time in 'setex' command");
  EXPECT_EQ(run(t.memory->keys()).value().size(), 2u);  // the in-process tier kept its write

  ASSERT_TRUE(run(t.both.clear()).ok());
  EXPECT_TRUE(run(t.memory->keys()).value().empty());
  EXPECT_TRUE(run(t.redis->keys()).value().empty());
}

TEST(HybridCacheTest, KeysMergeInTierOrderAndStatsAddUp) {
  Tiers t(7);
  for (const char* k : {"zolk:cache:a", "zolk:cache:b"}) ASSERT_TRUE(run(t.memory->set(k, "m", std::nullopt)).ok());
  for (const char* k : {"zolk:cache:b", "zolk:cache:c"}) ASSERT_TRUE(run(t.redis->set(k, "r", std::nullopt)).ok());
  std::vector<std::string> keys = run(t.both.keys()).value();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2], "zolk:cache:c");  // Redis's own come after the in-process ones

  // In process: 3 hits and 1 miss; Redis: 1 hit (the miss copied) and 1 miss.
  for (int i = 0; i < 3; ++i) read(*t.memory, "zolk:cache:a");
  read(t.both, "zolk:cache:c");
  read(*t.redis, "zolk:cache:none");
  CacheStats s = run(t.both.stats());
  EXPECT_EQ(s.hits, 4u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.avg_hit_rate, 0.25);
  EXPECT_EQ(s.entries, 2u);  // the Redis database's size; the in-process tier reports none
}

// A read that missed the in-process tier waits on Redis while a write of its key runs, on the
// same loop, through both tiers: begun while the read waited, or begun first and still on its
// way to Redis when the read began (a clear's DEL goes out after its KEYS, behind the read's
// GET). The read may answer the value it found, but copying it into the in-process tier would
// serve that older value for an hour.
TEST(HybridCacheTest, AReadDoesNotCopyOverAWriteThatRanWhileItWaited) {
  Tiers t(14);
  using Write = Task<void> (*)(HybridCache&);
  struct Case {
    const char* name;
    Write write;
    const char* after;
  };
  const Case cases[] = {
      {"set", [](HybridCache& c) -> Task<void> { (void)co_await c.set("zolk:cache:k", "new", 60); }, "new"},
      {"delete", [](HybridCache& c) -> Task<void> { (void)co_await c.delete_("zolk:cache:k"); }, "absent"},
      {"clear", [](HybridCache& c) -> Task<void> { (void)co_await c.clear(); }, "absent"},
  };
  for (const Case& c : cases) {
    for (bool read_first : {true, false}) {
      for (auto tier_read : {&Cache::get, &Cache::get_stored}) {
        SCOPED_TRACE(std::string(c.name) + (read_first ? ", read first" : ", write first"));
        ASSERT_TRUE(run(t.redis->set("zolk:cache:k", "old", 60)).ok());
        ASSERT_TRUE(run(t.memory->delete_("zolk:cache:k")).ok());
        boost::asio::io_context loop;
        std::optional<std::string> raced;
        auto racing_read = [](HybridCache& both, decltype(tier_read) read,
                              std::optional<std::string>& out) -> Task<void> {
          Result<std::optional<std::string>> got = co_await (both.*read)("zolk:cache:k");
          if (got) out = *got;
        };
        if (!read_first) boost::asio::co_spawn(loop, c.write(t.both), boost::asio::detached);
        boost::asio::co_spawn(loop, racing_read(t.both, tier_read, raced), boost::asio::detached);
        if (read_first) boost::asio::co_spawn(loop, c.write(t.both), boost::asio::detached);
        loop.run_for(std::chrono::seconds(10));
        if (read_first) {
          EXPECT_EQ(raced, "old");  // the reply to the read sent before the write
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read(t.both, "zolk:cache:k"), c.after);
      }
    }
  }
}

}  // namespace
}  // namespace zolk::cache::backends

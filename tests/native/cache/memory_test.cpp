// The in-process backend: lifetimes met by get, exists and cleanup, replacement, clear and
// the statistics it keeps.
#include "cache/backends/memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "run_task.h"

namespace zolk::cache::backends {
namespace {

using test::run;

// Runs the asynchronous get to completion and returns the looked-up value, recording a test
// failure if the call itself reports an error; each call counts one hit or one miss.
std::optional<std::string> get(MemoryCache& c, std::string_view key) {
  auto r = run(c.get(key));
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(MemoryCacheTest, FreshCacheIsEmpty) {
  MemoryCache c;
  EXPECT_EQ(get(c, "k"), std::nullopt);
  EXPECT_TRUE(run(c.keys()).value().empty());
  EXPECT_EQ(run(c.cleanup_expired()).value(), 0u);
  CacheStats s = run(c.stats());
  EXPECT_EQ(s.hits, 0u);
  // The one miss is the get on "k" above; keys and cleanup_expired leave the counters unchanged.
  EXPECT_EQ(s.misses, 1u);
}

TEST(MemoryCacheTest, ValueWithoutLifetimeIsAHit) {
  MemoryCache c;
  ASSERT_TRUE(run(c.set("k", "v", std::nullopt)).ok());
  EXPECT_EQ(get(c, "k"), "v");
  EXPECT_EQ(c.stats_now().hits, 1u);
}

TEST(MemoryCacheTest, ExpiredEntryIsListedUntilAnOperationMeetsIt) {
  MemoryCache c;
  // A lifetime of 0 seconds is expired at once, yet the entry stays stored and listed until an
  // operation meets it.
  c.set_now("k", "v", 0);
  EXPECT_EQ(c.keys_now(), std::vector<std::string>{"k"});
  // The get removes the expired entry and counts one miss.
  EXPECT_EQ(get(c, "k"), std::nullopt);
  EXPECT_TRUE(c.keys_now().empty());
  EXPECT_EQ(c.stats_now().misses, 1u);

  c.set_now("k", "v", 0);
  EXPECT_TRUE(run(c.delete_("k")).value());  // expiry is not consulted by delete

  c.set_now("k", "v", 0);
  EXPECT_FALSE(run(c.exists("k")));
  EXPECT_FALSE(c.delete_now("k"));  // exists removed it
  // Still one miss: exists removed the expired entry without counting it.
  EXPECT_EQ(c.stats_now().misses, 1u);
}

TEST(MemoryCacheTest, CleanupRemovesOnlyExpiredEntries) {
  MemoryCache c;
  c.set_now("a", "1", 0);
  c.set_now("b", "2", 0);
  c.set_now("c", "3", std::nullopt);
  c.set_now("d", "4", UINT64_MAX);
  // "a" and "b" are expired; "c" never expires, and a UINT64_MAX lifetime must not wrap into an
  // already past deadline, so exactly 2 are removed.
  EXPECT_EQ(c.cleanup_expired_now(), 2u);
  auto keys = c.keys_now();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d"}));
}

TEST(MemoryCacheTest, SetReplacesValueAndLifetime) {
  // Keys and values either side of the sizes kept inline or reused in place.
  const std::string long_key(40, 'k'), long_value(300, 'x');
  for (const std::string& key : {std::string("k"), std::string(12, 'k'), std::string(13, 'k'), long_key}) {
    SCOPED_TRACE(key.size());
    MemoryCache c;
    c.set_now(key, "short", 0);
    c.set_now(key, long_value, std::nullopt);
    EXPECT_EQ(get(c, key), long_value);
    c.set_now(key, "", std::nullopt);
    EXPECT_EQ(get(c, key), "");
    // A later set replaces the lifetime too, so this zero-second write turns the live key into a
    // miss that also removes it.
    c.set_now(key, "again", 0);
    EXPECT_EQ(get(c, key), std::nullopt);
    EXPECT_TRUE(c.keys_now().empty());
  }
}

TEST(MemoryCacheTest, KeysAreExactBytes) {
  MemoryCache c;
  const std::string with_nul("a\0b", 3);
  c.set_now(with_nul, "1", std::nullopt);
  c.set_now("a", "2", std::nullopt);
  EXPECT_EQ(get(c, with_nul), "1");
  EXPECT_EQ(get(c, "A"), std::nullopt);
  EXPECT_EQ(c.keys_now().size(), 2u);
}

TEST(MemoryCacheTest, ClearKeepsTheCounts) {
  MemoryCache c;
  c.set_now("k", "v", std::nullopt);
  get(c, "k");
  get(c, "x");
  // The earlier get of "k" hit and the get of "x" missed; clear drops entries but keeps these two
  // counts.
  ASSERT_TRUE(run(c.clear()).ok());
  EXPECT_TRUE(c.keys_now().empty());
  CacheStats s = c.stats_now();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.memory_usage_bytes, 0u);
  EXPECT_EQ(s.avg_hit_rate, 0.0);
  EXPECT_EQ(s.hit_count + s.miss_count + s.eviction_count, 0u);
}

TEST(MemoryCacheTest, ManyEntriesSurviveGrowth) {
  MemoryCache c;
  // Twenty thousand inserts force the table to grow many times; the loop below reads back every
  // 997th key, 21 in all.
  for (int i = 0; i < 20000; ++i) c.set_now("key-" + std::to_string(i), std::to_string(i), std::nullopt);
  EXPECT_EQ(c.keys_now().size(), 20000u);
  for (int i = 0; i < 20000; i += 997) EXPECT_EQ(get(c, "key-" + std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace zolk::cache::backends

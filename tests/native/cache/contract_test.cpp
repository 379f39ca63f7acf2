// The entry record's expiry and the contract's batch and pattern operations, run over the
// in-process backend.
#include "cache/contract.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cache/backends/memory.h"
#include "run_task.h"

namespace zolk::cache {
namespace {

using backends::MemoryCache;
using test::run;
using Keys = std::vector<std::string>;

Keys sorted_keys(MemoryCache& c) {
  Keys k = c.keys_now();
  std::sort(k.begin(), k.end());
  return k;
}

TEST(CachedValueTest, ExpiryFollowsTheLifetime) {
  EXPECT_TRUE(CachedValue("v", 0).is_expired());
  EXPECT_FALSE(CachedValue("v", std::nullopt).is_expired());
  EXPECT_FALSE(CachedValue("v", 3600).is_expired());
  // The longest lifetime saturates instead of wrapping round to an expired entry.
  CachedValue forever("v", UINT64_MAX);
  EXPECT_EQ(forever.expires_at, UINT64_MAX);
  EXPECT_FALSE(forever.is_expired());
  EXPECT_EQ(expiry_after(10, UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(expiry_after(10, 5), 15u);
}

TEST(CachedValueTest, DefaultIsEmptyAndTouchedNow) {
  CachedValue v;
  EXPECT_EQ(v.value, "");
  EXPECT_FALSE(v.expires_at);
  ASSERT_TRUE(v.last_accessed);
  EXPECT_LE(*v.last_accessed, now_seconds());
  EXPECT_GE(*v.last_accessed + 1, now_seconds());
}

TEST(BatchTest, EmptyBatchesDoNothing) {
  MemoryCache c;
  EXPECT_TRUE(run(c.get_multi({})).value().empty());
  EXPECT_TRUE(run(c.exists_multi({})).empty());
  EXPECT_EQ(run(c.delete_multi({})).value(), 0u);
  EXPECT_TRUE(run(c.set_multi({}, std::nullopt)).ok());
  EXPECT_EQ(c.stats_now().misses, 0u);
}

TEST(BatchTest, ItemsComeBackInKeyOrderAndDuplicatesCountOnce) {
  MemoryCache c;
  ASSERT_TRUE(run(c.set_multi({{"a", "1"}, {"b", "2"}}, std::nullopt)).ok());
  auto got = run(c.get_multi({"b", "x", "a", "b"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::optional<std::string>>{"2", std::nullopt, "1", "2"}));
  EXPECT_EQ(run(c.exists_multi({"a", "x"})), (std::vector<bool>{true, false}));
  EXPECT_EQ(run(c.delete_multi({"a", "a", "x"})).value(), 1u);
  EXPECT_EQ(sorted_keys(c), Keys{"b"});
}

TEST(BatchTest, SetMultiGivesEveryPairTheSameLifetime) {
  MemoryCache c;
  ASSERT_TRUE(run(c.set_multi({{"a", "1"}, {"b", "2"}}, 0)).ok());
  EXPECT_EQ(run(c.cleanup_expired()).value(), 2u);
}

TEST(PatternTest, DeletesKeysTheExpressionMatchesAnywhere) {
  struct Case {
    const char* pattern;
    size_t removed;
    Keys left;
  };
  const Case cases[] = {
      {"user", 2, {"other"}},
      {"^user", 1, {"a_user_1", "other"}},
      {"User", 0, {"a_user_1", "other", "user"}},
      {"", 3, {}},
      {"_\\d$", 1, {"other", "user"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pattern);
    MemoryCache c;
    for (const char* key : {"a_user_1", "user", "other"}) c.set_now(key, "v", std::nullopt);
    auto removed = run(c.delete_by_pattern(k.pattern));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, k.removed);
    EXPECT_EQ(sorted_keys(c), k.left);
  }
}

TEST(PatternTest, RefusedPatternIsAnOtherErrorAndDeletesNothing) {
  const std::string too_long(5000, 'a');
  for (const char* pattern : {"[", "(?=x)", "a\\1", too_long.c_str()}) {
    SCOPED_TRACE(std::string(pattern).substr(0, 10));
    MemoryCache c;
    c.set_now(too_long, "v", std::nullopt);
    auto r = run(c.delete_by_pattern(pattern));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display().rfind("Invalid pattern: ", 0), 0u) << r.error().display();
    EXPECT_EQ(c.keys_now().size(), 1u);
  }
}

TEST(PatternTest, PathologicalPatternRunsInLinearTime) {
  MemoryCache c;
  c.set_now(std::string(5000, 'a'), "v", std::nullopt);
  auto r = run(c.delete_by_pattern("(a+)+$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
}

}  // namespace
}  // namespace zolk::cache

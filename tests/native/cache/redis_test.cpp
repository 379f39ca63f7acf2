// The Redis cache backend against the real server: each command of its table, the read rule
// and its counters, the namespace of keys and clear, and what a failing server looks like.
// Each test works in a database of its own, since clear, keys and DBSIZE see a whole one.
#include "cache/backends/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net_peers.h"
#include "platform/runtime/loop.h"
#include "run_task.h"
#include "support.h"

namespace zolk::cache::backends {
namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;
using test::run;

std::shared_ptr<RedisCache> connect(const std::string& url, redis::ClientOptions options = {}) {
  Result<std::shared_ptr<RedisCache>> cache = run(RedisCache::connect(url, options));
  if (!cache) throw std::runtime_error(cache.error().display());
  return *cache;
}

// A plain client on the same database, to look at the server behind the cache's back.
std::string server(const std::string& url, std::vector<std::string> args) {
  redis::Client client = run(redis::Client::connect(redis::parse_url(url).value())).value();
  Result<redis::Reply> reply = run(client.execute(redis::Command(args)));
  if (!reply) return "failed: " + reply.error().text();
  if (reply->is_nil()) return "nil";
  if (auto n = reply->integer()) return std::to_string(*n);
  if (auto list = reply->text_list()) {
    std::string joined;
    for (auto& k : *list) joined += (joined.empty() ? "" : ",") + k;
    return joined;
  }
  return *reply->optional_text().value();
}

std::string read(RedisCache& cache, std::string_view key) {
  Result<std::optional<std::string>> got = run(cache.get(key));
  if (!got) return "failed: " + got.error().display();
  return *got ? **got : "absent";
}

TEST(RedisCacheTest, ReadRuleAndItsCounters) {
  const std::string url = "redis://127.0.0.1:6379/8";
  auto cache = connect(url);
  struct Case {
    std::string stored;
    std::string read;
    const char* counted;  // "hit" or "error"
  };
  const Case cases[] = {
      {"hello", "hello", "hit"},                // not JSON: as stored
      {"\"hi \\\"x\\\"\\n\"", "hi \"x\"\n", "hit"},  // a JSON string: its content
      {" \"padded\" ", "padded", "hit"},
      {"", "", "hit"},
      {"{\"a\":1}", "absent", "error"},
      {"[1]", "absent", "error"},
      {"5", "absent", "error"},
      {"true", "absent", "error"},
      {"null", "absent", "error"},
      {"\"unterminated", "\"unterminated", "hit"},
  };
  uint64_t hits = 0, errors = 0;
  for (const Case& c : cases) {
    server(url, {"SET", "zolk:test:cache:read", c.stored});
    EXPECT_EQ(read(*cache, "zolk:test:cache:read"), c.read) << c.stored;
    (std::string(c.counted) == "hit" ? hits : errors)++;
  }
  server(url, {"DEL", "zolk:test:cache:read"});
  EXPECT_EQ(read(*cache, "zolk:test:cache:read"), "absent");
  CacheStats stats = run(cache->stats());
  EXPECT_EQ(stats.hits, hits);
  EXPECT_EQ(stats.hit_count, hits);
  EXPECT_EQ(stats.eviction_count, errors);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.miss_count, 1u);
}

TEST(RedisCacheTest, CommandsOfTheTable) {
  const std::string url = "redis://127.0.0.1:6379/9";
  server(url, {"FLUSHDB"});
  auto cache = connect(url);

  ASSERT_TRUE(run(cache->set("user:1", "plain", std::nullopt)).ok());
  EXPECT_EQ(server(url, {"GET", "user:1"}), "plain");  // stored as given, no prefix
  EXPECT_EQ(server(url, {"TTL", "user:1"}), "-1");
  ASSERT_TRUE(run(cache->set("zolk:cache:user:1", "\"v\"", 10)).ok());
  EXPECT_EQ(server(url, {"TTL", "zolk:cache:user:1"}), "10");
  Status zero = run(cache->set("zolk:cache:zero", "v", 0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(), "Redis set error: ERR invalid expire time in 'setex' command");

  EXPECT_TRUE(run(cache->exists("user:1")));
  EXPECT_FALSE(run(cache->exists("user:2")));
  EXPECT_EQ(run(cache->keys()).value(), std::vector<std::string>{"zolk:cache:user:1"});
  EXPECT_EQ(run(cache->cleanup_expired()).value(), 0u);

  CacheStats stats = run(cache->stats());
  EXPECT_EQ(stats.entries, 2u);  // DBSIZE: the whole database
  EXPECT_EQ(stats.memory_usage_bytes, 0u);
  EXPECT_EQ(stats.avg_hit_rate, 0.0);

  ASSERT_TRUE(run(cache->clear()).ok());
  EXPECT_EQ(server(url, {"KEYS", "*"}), "user:1");  // outside the namespace: survives
  EXPECT_TRUE(run(cache->delete_("user:1")).value());
  EXPECT_FALSE(run(cache->delete_("user:1")).value());
  ASSERT_TRUE(run(cache->clear()).ok());  // nothing under the namespace: KEYS only
}

TEST(RedisCacheTest, HitRateCountsHitsOverLookups) {
  auto cache = connect("redis://127.0.0.1:6379/10");
  ASSERT_TRUE(run(cache->set("zolk:test:cache:rate", "v", 60)).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read(*cache, "zolk:test:cache:rate"), "v");
  EXPECT_EQ(read(*cache, "zolk:test:cache:rate-missing"), "absent");
  EXPECT_EQ(run(cache->stats()).avg_hit_rate, 0.75);
  ASSERT_TRUE(run(cache->delete_("zolk:test:cache:rate")).ok());
}

TEST(RedisCacheTest, ConstructionFailuresKeepTheirKindAndNoPassword) {
  redis::ClientOptions quick;
  quick.first_delay = 1ms;
  test::ClosedPort closed;
  Result<std::shared_ptr<RedisCache>> down = run(RedisCache::connect("redis://:hunter2@" + closed.address(), quick));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind(), ErrorKind::Other);
  EXPECT_EQ(down.error().display(),
            "Redis connection error: connecting to " + closed.address() + " failed: Connection refused");

  Result<std::shared_ptr<RedisCache>> refused = run(RedisCache::connect("rediss://:hunter2@127.0.0.1:6379"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Redis client error: invalid Redis URL: TLS (rediss://) is not supported; use redis://");
}

TEST(RedisCacheTest, AServerThatStopsAnsweringGivesMissesFalseAndErrors) {
  test::Listener silent(test::Listener::Mode::Silent);
  redis::ClientOptions options;
  options.reply_timeout = 100ms;
  auto cache = connect("redis://127.0.0.1:" + std::to_string(silent.port()), options);
  std::string limit = "no reply from 127.0.0.1:" + std::to_string(silent.port()) + " within 100 ms";

  EXPECT_EQ(read(*cache, "k"), "absent");
  EXPECT_EQ(run(cache->stats()).misses, 1u);
  EXPECT_FALSE(run(cache->exists("k")));
  EXPECT_EQ(run(cache->set("k", "v", std::nullopt)).error().display(), "Redis set error: " + limit);
  EXPECT_EQ(run(cache->delete_("k")).error().display(), "Redis delete error: " + limit);
  EXPECT_EQ(run(cache->keys()).error().display(), "Redis keys error: " + limit);
  EXPECT_EQ(run(cache->clear()).error().display(), "Redis keys error: " + limit);
}

// A SET or a GET whose task returns `id` once the reply came.
Task<Result<int>> write_or_read_then_return(RedisCache& cache, int id) {
  if (id % 2) {
    Result<std::optional<std::string>> got = co_await cache.get("handoff");
    if (!got) co_return std::move(got).error();
  } else {
    Status set = co_await cache.set("handoff", std::to_string(id), std::nullopt);
    if (!set.ok()) co_return std::move(set).error();
  }
  co_return id;
}

// Blocking calls in a row through one shared cache, each on a loop of its own built where the
// last one was: the client's I/O thread hands each reply to a loop that may end as soon as it
// has run it. Once, the I/O thread let go of that loop after the hand-off, and its late stop
// ended a later call's loop before its task had run.
TEST(RedisCacheTest, BlockingCallsInARowEachReturnTheirOwnTasksValue) {
  constexpr int kCalls = test::kUnderThreadSanitizer ? 2000 : 120000;
  auto cache = connect("redis://127.0.0.1:6379/4");  // the benchmarks' database: no other test looks at it
  for (int threads : {1, 2}) {
    std::atomic<int> wrong{0};
    auto worker = [&](int thread) {
      for (int i = thread; i < kCalls; i += threads) {
        Result<int> r = platform::runtime::block_on(write_or_read_then_return(*cache, i));
        if (!r || *r != i) ++wrong;
      }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(worker, t);
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0) << threads << " thread(s)";
  }
  EXPECT_TRUE(run(cache->delete_("handoff")).ok());
}

}  // namespace
}  // namespace zolk::cache::backends

// The Redis cache while its server dies and comes back: calls during the outage fail (or miss)
// with clear errors within their time-outs, and once the server is back the next calls
// succeed on the same cache object, without rebuilding it.
#include <gtest/gtest.h>

#include "cache/backends/redis.h"
#include "redis_server.h"
#include "run_task.h"

namespace zolk::cache::backends {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run;

TEST(RedisCacheOutageTest, FailsClearlyWhileDownAndRecoversAfterRestart) {
  test::RedisServer server;
  platform::redis::ClientOptions options;
  options.connect_timeout = 300ms;
  options.reply_timeout = 2000ms;  // the longest back-off delay (20 ms << 5), and a loaded machine's second more
  options.first_delay = 20ms;
  std::shared_ptr<RedisCache> cache = run(RedisCache::connect(server.url(), options)).value();
  ASSERT_TRUE(run(cache->set("zolk:cache:k", "before", std::nullopt)).ok());
  ASSERT_EQ(run(cache->get("zolk:cache:k")).value(), "before");

  server.kill();
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  Clock::time_point start = Clock::now();
  Status during = run(cache->set("zolk:cache:k", "during", std::nullopt));
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(during.error().display().starts_with("Redis set error: ")) << during.error().display();
  EXPECT_NE(during.error().display().find(peer), std::string::npos) << during.error().display();
  EXPECT_EQ(run(cache->get("zolk:cache:k")).value(), std::nullopt);  // a miss, never a failure
  EXPECT_FALSE(run(cache->exists("zolk:cache:k")));
  EXPECT_FALSE(run(cache->delete_("zolk:cache:k")).ok());
  // Each of the four calls waits at most its reply time-out; twice that for a loaded machine,
  // still far from a call that waits for the server to come back.
  EXPECT_LT(Clock::now() - start, 2 * 4 * options.reply_timeout);

  server.start();
  // The first call may wait for the reconnection, within its time-out, but it succeeds.
  Status set = run(cache->set("zolk:cache:k", "after", std::nullopt));
  ASSERT_TRUE(set.ok()) << set.error().display();
  EXPECT_EQ(run(cache->get("zolk:cache:k")).value(), "after");
  EXPECT_TRUE(run(cache->exists("zolk:cache:k")));
  EXPECT_EQ(run(cache->delete_("zolk:cache:k")).value(), true);
}

}  // namespace
}  // namespace zolk::cache::backends

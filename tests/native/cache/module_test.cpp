// The cache module over a reachable Redis server: the Redis type writes to the server only,
// the Hybrid type to both tiers, and neither warns. The fall-back to memory is covered with
// the manager's log lines in manager_test.cpp.
#include "cache/module.h"

#include <gtest/gtest.h>

#include "run_task.h"

namespace zolk::cache {
namespace {

namespace redis = platform::redis;
using test::run;

std::string on_server(const std::string& url, const std::string& key) {
  redis::Client client = run(redis::Client::connect(redis::parse_url(url).value())).value();
  redis::Command get({"GET", key});
  Result<redis::Reply> reply = run(client.execute(std::move(get)));
  return reply && !reply->is_nil() ? *reply->optional_text().value() : "absent";
}

TEST(CacheModuleTest, RedisAndHybridTypesUseTheServer) {
  const std::string url = "redis://127.0.0.1:6379/12";
  for (BackendType type : {BackendType::Redis, BackendType::Hybrid}) {
    CacheConfig config;
    config.backend_type = type;
    config.redis_url = url;
    config.enabled = false;  // read by nothing: the module still connects
    CacheModule module = run(CacheModule::build(config));
    const CacheManager& manager = *module.manager();
    EXPECT_FALSE(manager.runs_inline());
    std::string key = "zolk:test:module:" + std::string(backend_type_name(type));
    ASSERT_TRUE(run(manager.set(key, "v", 60)).ok());
    EXPECT_EQ(on_server(url, key), "\"v\"");
    EXPECT_TRUE(run(manager.exists(key)));
    EXPECT_TRUE(run(manager.delete_(key)).value());
    EXPECT_EQ(on_server(url, key), "absent");
  }
}

}  // namespace
}  // namespace zolk::cache

// The authentication module: its refusal of an empty secret, the revocation list consulted by
// validation (which Python cannot reach), and the token cache each backend type gives, against
// the Redis server on 127.0.0.1:6379.
#include "auth/module.h"

#include <gtest/gtest.h>

#include "cache/backends/memory.h"
#include "cache/backends/redis.h"
#include "platform/runtime/loop.h"

namespace zolk::auth {
namespace {

using platform::runtime::block_on;

AuthConfig config(std::string secret, cache::BackendType backend = cache::BackendType::Memory) {
  return {std::move(secret), {"google"}, "redis://user:pw@127.0.0.1:1", 300, 60, true, false, true, backend};
}

TEST(AuthModule, ARevokedTokenNoLongerValidates) {
  Result<AuthModule> m = block_on(AuthModule::create(config("secret")));
  ASSERT_TRUE(m.ok());
  std::string token = m->generate_test_token("alice", {"admin"}, {}).value();
  std::string other = m->generate_test_token("bob", {}, {}).value();
  EXPECT_TRUE(m->validate_jwt_token(token));
  m->revocation_list()->revoke_token(token, "alice", "logout", 3600);
  EXPECT_FALSE(m->validate_jwt_token(token));
  EXPECT_TRUE(m->validate_jwt_token(other));
}

TEST(AuthModule, RefusesAnEmptySecret) {
  Result<AuthModule> m = block_on(AuthModule::create(config("")));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::InvalidInput);
}

TEST(AuthModule, TheTokenCacheFollowsTheBackendType) {
  // Memory and Hybrid never touch Redis, whatever the URL says (port 1 refuses connections).
  for (auto backend : {cache::BackendType::Memory, cache::BackendType::Hybrid}) {
    Result<AuthModule> m = block_on(AuthModule::create(config("s", backend)));
    ASSERT_TRUE(m.ok());
    EXPECT_NE(dynamic_cast<cache::backends::MemoryCache*>(m->oauth_manager().value->token_cache().get()), nullptr);
  }
  AuthConfig redis = config("s", cache::BackendType::Redis);
  redis.oauth_cache_redis_url = "redis://127.0.0.1:6379";
  Result<AuthModule> m = block_on(AuthModule::create(redis));
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_NE(dynamic_cast<cache::backends::RedisCache*>(m->oauth_manager().value->token_cache().get()), nullptr);
}

TEST(AuthModule, ARefusedRedisUrlStopsConstruction) {
  AuthConfig redis = config("s", cache::BackendType::Redis);
  redis.oauth_cache_redis_url = "rediss://user:pw@127.0.0.1:6379";
  Result<AuthModule> m = block_on(AuthModule::create(redis));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::Other);
  EXPECT_EQ(m.error().display().rfind("Failed to create Redis cache for OAuth: Redis client error: ", 0), 0u)
      << m.error().display();
  EXPECT_EQ(m.error().display().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace zolk::auth

// Every object that holds a secret, driven into the failures that describe it: no error text,
// no facade line and no line of the log file that the facade feeds may contain the secret.
// The Python faces' repr and str are checked in tests/python/test_secrets.py.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "auth/module.h"
#include "auth/oauth.h"
#include "cache/backends/memory.h"
#include "cache/backends/redis.h"
#include "cache/module.h"
#include "log/logger.h"
#include "net_peers.h"
#include "platform/amqp/uri.h"
#include "platform/log_facade.h"
#include "platform/redis/url.h"
#include "platform/text.h"
#include "queue/backends/amqp.h"
#include "queue/manager.h"
#include "run_task.h"
#include "support.h"

namespace zolk {
namespace {

using namespace std::chrono_literals;

// Each secret is distinct, so that a leak names its source.
const std::vector<std::string> kSecrets = {"redis-pw-7f3a", "amqp-pw-91c2", "jwt-key-5d8e", "client-secret-2b6f",
                                           "auth-code-4e1d", "access-tok-8a0c", "refresh-tok-6c3b"};

std::mutex g_mu;
std::vector<std::string> g_facade_lines;
const log::Logger* g_file_logger = nullptr;

// Keeps every facade line and hands it to the log file, as an application wiring the facade to
// its logger would; the logger's own console lines (target zolk::log) are not fed back.
void capture(platform::LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_facade_lines.push_back(std::string(target) + " " + std::string(message));
  if (!g_file_logger || target == "zolk::log") return;
  log::LogLevel file_level = level <= platform::LogLevel::Debug ? log::LogLevel::Debug : log::LogLevel(int(level) - 1);
  (void)g_file_logger->log_message(file_level, target, message);
}

std::string file_text(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

void expect_no_secret(const std::string& where, const std::string& text) {
  for (const std::string& secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
}

TEST(Secrets, NoErrorTextNorLogLineHoldsASecret) {
  const test::TestDir dir("zolk_secrets_");
  log::LogConfig log_config;
  log_config.console_enabled = false;
  log_config.level = log::LogLevel::Debug;
  platform::set_log_sink(&capture);
  std::vector<std::string> errors;
  auto keep = [&](const Error& e) { errors.push_back(e.display() + " | " + e.debug()); };
  {
    log::Logger logger(log_config, fs::FileSystem(dir.path()));
    g_file_logger = &logger;
    const test::ClosedPort refusing;
    const std::string closed = refusing.address();
    platform::redis::ClientOptions quick;
    quick.first_delay = 1ms;
    quick.retries = 1;

    // Redis and AMQP addresses with passwords: refused URLs, an unreachable server, and the
    // cache module falling back to memory with its warning.
    const std::vector<std::string> urls = {
        "redis://:redis-pw-7f3a@" + closed, "redis://user:redis-pw-7f3a@" + closed + "/99999999999",
        "redis://user:redis-pw-7f3a@[::1", "rediss://:redis-pw-7f3a@" + closed,
        "amqp://guest:amqp-pw-91c2@" + closed + "/%2f", "redis://" + closed + "/0?password=redis-pw-7f3a",
        "redis://" + closed + "/0?db=0&Password=redis-pw-7f3a&x=1"};
    for (const std::string& url : urls) {
      if (auto parsed = platform::redis::parse_url(url); !parsed.ok()) keep(parsed.error());
      else expect_no_secret("display", parsed.value().display);
      expect_no_secret("redacted", platform::redact_url(url));
      auto cache = test::run(cache::backends::RedisCache::connect(url, quick));
      if (!cache.ok()) keep(cache.error());
      cache::CacheConfig config;
      config.backend_type = cache::BackendType::Redis;
      config.redis_url = url;
      cache::CacheModule module = test::run(cache::CacheModule::build(config, quick));
      expect_no_secret("cache status", module.status());
      auto queues = queue::QueueModule::create(queue::QueueConfig::with_redis_backend(url));
      if (!queues.ok()) keep(queues.error());
    }

    // The AMQP queue with a password in its URI: refused URIs, a broker that is not there, the
    // real broker refusing the login, and the manager's RabbitMQ path, which logs its failures.
    const std::vector<std::string> amqp_uris = {
        "amqp://guest:amqp-pw-91c2@" + closed + "/%2f", "amqp://guest:amqp-pw-91c2@127.0.0.1:5672/%2f",
        "amqp://guest:amqp-pw-91c2@127.0.0.1:99999/%2f", "amqp://guest:amqp-pw-91c2@127.0.0.1:5672/%zz",
        "amqps://guest:amqp-pw-91c2@[::1/", "amqp://guest:amqp-pw-91c2@127.0.0.1:5672/%2f?heartbeat=x",
        "amqp://guest%3aamqp-pw-91c2@127.0.0.1:5672/%2f"};
    for (const std::string& uri : amqp_uris) {
      if (auto parsed = platform::amqp::parse_uri(uri); !parsed.ok()) keep(parsed.error());
      auto amqp = test::run(queue::backends::RabbitMQQueue::open("secrets", uri));
      ASSERT_FALSE(amqp.ok()) << uri;
      keep(amqp.error());
      queue::QueueConfig config;
      config.backend_type = queue::QueueBackendType::RabbitMQ;
      config.connection_string = uri;
      queue::QueueManager manager(config);
      auto created = test::run(manager.create_queue("secrets"));
      if (!created.ok()) keep(created.error());
    }

    // The JWT key and the tokens it signs.
    auth::JwtManager jwt = auth::JwtManager::create("jwt-key-5d8e", 60);
    auth::JwtManager other = auth::JwtManager::create("other-key", 60);
    std::string token = jwt.generate_token_at(1000, "user", {}, {}).value();
    const std::vector<std::string> refused = {token, token + "x", token.substr(0, token.size() / 2),
                                              "access-tok-8a0c", "a.access-tok-8a0c.b"};
    for (const std::string& bad : refused) {
      if (auto claims = other.validate_token_at(bad, 1000); !claims.ok()) keep(claims.error());
      if (auto claims = jwt.validate_token_at(bad, 1'000'000); !claims.ok()) keep(claims.error());
    }
    expect_no_secret("token", token);  // the key signs the token; it is not in it

    // The authentication module: its JWT key, and a token cache on a Redis server whose
    // address it refuses.
    auth::AuthConfig auth_config;
    auth_config.jwt_secret = "jwt-key-5d8e";
    auth_config.oauth_cache_redis_url = "rediss://:redis-pw-7f3a@" + closed;
    auth_config.oauth_cache_backend_type = cache::BackendType::Redis;
    auto module = test::run(auth::AuthModule::create(auth_config));
    ASSERT_FALSE(module.ok());
    keep(module.error());

    // OAuth: the client secret, an authorization code and tokens sent to a provider that is
    // not there, and to one that closes the connection at once.
    test::Listener closing(test::Listener::Mode::Closing);
    for (const std::string& host : {closed, "127.0.0.1:" + std::to_string(closing.port())}) {
      auth::OAuthManager oauth(std::make_shared<cache::backends::MemoryCache>());
      auth::OAuthProvider provider{"p", "P", "client", "client-secret-2b6f", "http://" + host + "/auth",
                                   "http://user:client-secret-2b6f@" + host + "/token", "http://" + host + "/me",
                                   {"openid"}, true};
      test::run(oauth.register_provider(provider));
      auto url = test::run(oauth.get_auth_url("p", "state"));
      ASSERT_TRUE(url.has_value());
      expect_no_secret("authorization URL", *url);
      auto grant = test::run(oauth.exchange_code_for_token("p", "auth-code-4e1d", "http://cb"));
      if (!grant.ok()) keep(grant.error());
      auto refreshed = test::run(oauth.refresh_token("p", "refresh-tok-6c3b"));
      if (!refreshed.ok()) keep(refreshed.error());
      auto user = test::run(oauth.get_user_info("p", "access-tok-8a0c"));
      if (!user.ok()) keep(user.error());
      auto revoked = test::run(oauth.revoke_token("p", "access-tok-8a0c"));
      if (!revoked.ok()) keep(revoked.error());
    }
    g_file_logger = nullptr;
  }  // the logger's writer drains into the file here
  platform::set_log_sink(nullptr);

  EXPECT_GE(errors.size(), 20u);  // the failures above did happen and were described
  for (const std::string& e : errors) expect_no_secret("error", e);
  std::lock_guard lock(g_mu);
  EXPECT_FALSE(g_facade_lines.empty());
  for (const std::string& line : g_facade_lines) expect_no_secret("facade", line);
  const std::string file = file_text(dir.path());
  EXPECT_NE(file.find("zolk::cache"), std::string::npos) << "the fallback warnings reached the file";
  expect_no_secret("log file", file);
}

}  // namespace
}  // namespace zolk

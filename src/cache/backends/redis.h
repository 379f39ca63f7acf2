// The Redis cache backend: each entry is one plain string key on the server, under the
// caller's key as given, with Redis's own expiry for a lifetime. One shared, self-reconnecting
// connection; hits, misses and unreadable entries counted in process. Nothing here logs.
// Covered by tests/native/cache/redis_test.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "cache/contract.h"
#include "platform/redis/client.h"

namespace zolk::cache::backends {

class RedisCache final : public Cache {
 public:
  // The namespace that keys and clear work on; other operations take keys as given.
  static constexpr std::string_view kKeyPattern = "zolk:cache:*";

  // Connects to the server the URL names, waiting through the connection's back-off.
  // Other "Redis client error: {}" for a URL the client refuses, Other "Redis connection
  // error: {}" when no attempt succeeds.
  static Task<Result<std::shared_ptr<RedisCache>>> connect(std::string_view url,
                                                           platform::redis::ClientOptions options = {});

  explicit RedisCache(platform::redis::Client client) : client_(std::move(client)) {}

  // get never fails: a failed request or a missing key is a miss. A stored text that is a
  // JSON string reads as its content, one that is not JSON as itself, and any other JSON
  // value as nothing (counted in eviction_count).
  Task<Result<std::optional<std::string>>> get(std::string_view key) override;
  // The stored text as the server holds it, no read rule applied; a present text counts a
  // hit, a missing key or a failed request a miss. Never fails.
  Task<Result<std::optional<std::string>>> get_stored(std::string_view key) override;
  // SETEX with a lifetime (0 is refused by the server), SET without. Other "Redis set error: {}".
  Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) override;
  Task<Result<bool>> delete_(std::string_view key) override;  // Other "Redis delete error: {}"
  // Deletes every key under the namespace with one DEL. Other "Redis keys error: {}" or
  // "Redis clear error: {}".
  Task<Status> clear() override;
  // Counters, and entries from DBSIZE: the whole database, namespace or not (0 when it fails).
  Task<CacheStats> stats() override;
  Task<Result<size_t>> cleanup_expired() override;  // 0: the server expires entries itself
  Task<bool> exists(std::string_view key) override;  // false when the request fails
  Task<Result<std::vector<std::string>>> keys() override;  // Other "Redis keys error: {}"

 private:
  // GET: the stored text, or nothing for a missing key or a failed request; counts nothing.
  Task<std::optional<std::string>> read_stored(std::string_view key);
  Task<Result<platform::redis::Reply>> send(platform::redis::Command command) const;

  platform::redis::Client client_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> unreadable_{0};
};

}  // namespace zolk::cache::backends

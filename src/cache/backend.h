// The one choice of a cache backend from a backend type: what the cache module builds (with
// its fall-back to memory on top) and what the authentication module's token cache comes
// from. Callers hold the result through the cache contract and never name a backend class.
// Covered by tests/native/cache/module_test.cpp.
#pragma once

#include <memory>
#include <string_view>

#include "cache/contract.h"
#include "cache/settings.h"
#include "platform/redis/client.h"

namespace zolk::cache {

// A new, empty in-process cache; cannot fail.
std::shared_ptr<Cache> memory_backend();

// The backend `type` names: Memory, a Redis cache on `redis_url`, or the two-tier cache over
// a new in-process tier and a Redis cache on `redis_url`. The Redis cache's failure comes
// back unchanged (Other "Redis client error: {}" or "Redis connection error: {}"); there is no
// fall-back here. `options` sets the Redis connection's time limits and back-off.
Task<Result<std::shared_ptr<Cache>>> open_backend(BackendType type, std::string_view redis_url,
                                                  platform::redis::ClientOptions options = {});

}  // namespace zolk::cache

// Redis server addresses: redis://[[user]:password@]host[:port][/database]. The TLS scheme
// rediss is refused, since this client speaks plain TCP only. The parsed form keeps the
// credentials for AUTH; `display` is the address with them left out, the only form any
// message may show; a text that does not parse is shown through platform::redact_url.
// Covered by tests/native/platform/redis/url_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolk::platform::redis {

struct Url {
  std::string host;
  uint16_t port = 6379;
  std::string username;  // empty: the server's default user
  std::string password;  // empty: no AUTH
  uint32_t database = 0;
  std::string display;   // redis://host:port/database, without user or password
};

// A RedisError on refusal, whose text never repeats the URL (it may hold a password).
Result<Url> parse_url(std::string_view text);

}  // namespace zolk::platform::redis

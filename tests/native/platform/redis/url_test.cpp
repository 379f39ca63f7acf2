// Redis URLs: what is accepted, what is refused, and that no message shows a password.
#include "platform/redis/url.h"

#include <gtest/gtest.h>

namespace zolk::platform::redis {
namespace {

// One accepted URL per case: the fields parse_url must yield and the display form, which always
// spells out the port and database and never shows the user name or password.
struct Accepted {
  const char* url;
  const char* host;
  uint16_t port;
  const char* user;
  const char* password;
  uint32_t database;
  const char* display;
};

TEST(RedisUrlTest, AcceptedForms) {
  // Missing parts take defaults (port 6379, database 0, including after a bare "/"), the scheme
  // matches in any case but displays lowercase, percent escapes in the password decode
  // ("p%40ss%3Aw" becomes "p@ss:w"), and an IPv6 host loses its brackets in `host` but keeps them
  // in `display`.
  const Accepted cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1:6379/0"},
      {"redis://localhost", "localhost", 6379, "", "", 0, "redis://localhost:6379/0"},
      {"REDIS://cache.internal:7000/3", "cache.internal", 7000, "", "", 3, "redis://cache.internal:7000/3"},
      {"redis://:s3cret@h/", "h", 6379, "", "s3cret", 0, "redis://h:6379/0"},
      {"redis://app:p%40ss%3Aw@h:1/15", "h", 1, "app", "p@ss:w", 15, "redis://h:1/15"},
      {"redis://[::1]:6380", "::1", 6380, "", "", 0, "redis://[::1]:6380/0"},
  };
  for (const Accepted& c : cases) {
    Result<Url> url = parse_url(c.url);
    // ASSERT rather than EXPECT, since reading fields from a failed Result would not be
    // meaningful.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().display();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->username, c.user) << c.url;
    EXPECT_EQ(url->password, c.password) << c.url;
    EXPECT_EQ(url->database, c.database) << c.url;
    EXPECT_EQ(url->display, c.display) << c.url;
  }
}

// Most refused URLs carry the password "pw", and each expected message is compared whole, so a
// message that echoed the URL or its password would fail the test.
TEST(RedisUrlTest, RefusalsExplainWithoutRepeatingTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"rediss://:pw@h:6380", "Redis error: invalid Redis URL: TLS (rediss://) is not supported; use redis://"},
      {"http://:pw@h", "Redis error: invalid Redis URL: the scheme must be redis"},
      {"not a url", "Redis error: invalid Redis URL: not an absolute URL"},
      {"redis://:pw@", "Redis error: invalid Redis URL: no host"},
      {"redis://:pw@h:0", "Redis error: invalid Redis URL: the port must be a number from 1 to 65535"},
      {"redis://:pw@h:70000", "Redis error: invalid Redis URL: the port must be a number from 1 to 65535"},
      {"redis://:pw@h/db1", "Redis error: invalid Redis URL: the path must be a database number, such as /0"},
      {"redis://:pw@h/-1", "Redis error: invalid Redis URL: the path must be a database number, such as /0"},
  };
  // Both pointers are copied out of the pair, so `text` and `expected` are plain C strings.
  for (auto [text, expected] : cases) {
    Result<Url> url = parse_url(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().display(), expected);
  }
}

}  // namespace
}  // namespace zolk::platform::redis

// AMQP URIs: what rabbitmq-c reads, the query parameters we add, and refusals that never
// repeat the URI.
#include "platform/amqp/uri.h"

#include <gtest/gtest.h>

namespace zolk::platform::amqp {
namespace {

TEST(AmqpUriTest, ReadsTheConnectionAndOurQueryParameters) {
  Result<ConnectionSettings> s = parse_uri("amqps://bob:p%40ss@broker.example:5671/prod?heartbeat=5&connection_timeout=250&x=1");
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->host, "broker.example");
  EXPECT_EQ(s->port, 5671);
  EXPECT_EQ(s->user, "bob");
  EXPECT_EQ(s->password, "p@ss");
  EXPECT_EQ(s->vhost, "prod");
  EXPECT_TRUE(s->tls);
  EXPECT_EQ(s->heartbeat, std::chrono::seconds(5));
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(250));

  Result<ConnectionSettings> plain = parse_uri("amqp://127.0.0.1");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->port, 5672);
  EXPECT_EQ(plain->vhost, "/");
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->heartbeat, std::chrono::seconds(60));
  EXPECT_EQ(plain->timeout, std::chrono::milliseconds(10000));
}

TEST(AmqpUriTest, RefusalsNameTheProblemNotTheUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"redis://u:secret@host/", "invalid AMQP URI: expected amqp://[user[:password]@]host[:port][/vhost] or amqps://..."},
      {"amqp://u:secret@host:notaport/", "invalid AMQP URI: expected amqp://[user[:password]@]host[:port][/vhost] or amqps://..."},
      {"amqps://u:secret@10.0.0.1/", "invalid AMQP URI: amqps needs a host name, not an IP address, to check the broker's certificate"},
      {"amqp://u:secret@host/?heartbeat=-1", "invalid AMQP URI: heartbeat must be a whole number"},
      {"amqp://u:secret@host/?heartbeat=70000", "invalid AMQP URI: heartbeat must be at most 65535 seconds"},
      {"amqp://u:secret@host/?connection_timeout=0", "invalid AMQP URI: connection_timeout must be above 0"},
  };
  for (const auto& [uri, text] : cases) {
    Result<ConnectionSettings> s = parse_uri(uri);
    ASSERT_FALSE(s.ok()) << uri;
    EXPECT_EQ(s.error().display(), text) << uri;
  }
}

}  // namespace
}  // namespace zolk::platform::amqp

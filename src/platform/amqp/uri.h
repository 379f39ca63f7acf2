// Reading an AMQP URI (amqp:// or amqps://) into what a connection needs. The query may set
// `heartbeat` (seconds, 0 turns heartbeats off) and `connection_timeout` (milliseconds, the
// limit on connecting, the handshake and every reply awaited); other parameters are ignored.
// Error texts never repeat the URI, which may carry a password.
// Covered by tests/native/platform/amqp/uri_test.cpp.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolk::platform::amqp {

struct ConnectionSettings {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost;
  bool tls = false;
  std::chrono::seconds heartbeat{60};
  std::chrono::milliseconds timeout{10000};
};

Result<ConnectionSettings> parse_uri(std::string_view uri);

}  // namespace zolk::platform::amqp

// The gateway: its settings and what its constructor assembles (a router, a middleware
// chain and, as the settings switch them on, a rate limiter and a circuit breaker). It
// serves nothing yet. Covered by tests/native/gateway/gateway_test.cpp and
// tests/python/test_gateway.py.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/circuit_breaker.h"
#include "gateway/rate_limit.h"
#include "gateway/routing/router.h"
#include "platform/runtime/async_rwlock.h"

namespace zolk::gateway {

// Only the two switches are read, by the gateway's constructor; the rest is kept as given.
struct GatewayConfig {
  std::string listen_address = "0.0.0.0";
  uint16_t listen_port = 8080;
  uint64_t max_connections = 10000;
  uint64_t request_timeout_seconds = 30;
  bool enable_rate_limiting = true;
  bool enable_circuit_breaker = true;
  bool enable_cors = true;
  bool enable_compression = true;
  bool enable_metrics = true;
  std::vector<std::string> cors_allowed_origins{"*"};
  std::vector<std::string> cors_allowed_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> cors_allowed_headers{"Content-Type", "Authorization", "X-Requested-With"};
  std::string log_level = "info";
};

// Ordered middlewares; the gateway's chain is made empty.
struct MiddlewareChain {
  std::vector<std::shared_ptr<routing::Middleware>> middlewares;
};

class Gateway {
 public:
  // An empty router and chain, plus a default rate limiter and a default breaker where the
  // settings switch them on. Cannot fail.
  explicit Gateway(GatewayConfig config = {});

  const std::shared_ptr<routing::Router>& router() const { return router_; }
  const std::shared_ptr<MiddlewareChain>& middleware_chain() const { return chain_; }
  // Null where the settings switch them off.
  const std::shared_ptr<RateLimiter>& rate_limiter() const { return rate_limiter_; }
  const std::shared_ptr<CircuitBreaker>& circuit_breaker() const { return breaker_; }

 private:
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<MiddlewareChain> chain_;
  platform::runtime::AsyncRwLock config_lock_;
  GatewayConfig config_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<CircuitBreaker> breaker_;
};

}  // namespace zolk::gateway

// What the gateway's constructor builds. Covered by tests/native/gateway/gateway_test.cpp.
#include "gateway/gateway.h"

namespace zolk::gateway {

Gateway::Gateway(GatewayConfig config)
    : router_(std::make_shared<routing::Router>()),
      chain_(std::make_shared<MiddlewareChain>()),
      config_(std::move(config)) {
  if (config_.enable_rate_limiting) rate_limiter_ = std::make_shared<RateLimiter>(RateLimitConfig{});
  if (config_.enable_circuit_breaker) breaker_ = std::make_shared<CircuitBreaker>(CircuitBreakerConfig{});
}

}  // namespace zolk::gateway

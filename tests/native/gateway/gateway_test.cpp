// What the gateway's constructor assembles, and the breaker and load balancer as made.
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include "gateway/load_balancer.h"

namespace zolk::gateway {
namespace {

// A breaker that has seen nothing: closed, with every counter at zero and no failure time.
void expect_fresh(const CircuitBreaker& breaker) {
  const CircuitBreakerStats& s = *breaker.stats();
  EXPECT_EQ(s.state, CircuitBreakerState::Closed);
  EXPECT_EQ(s.failure_count.load(), 0u);
  EXPECT_EQ(s.success_count.load(), 0u);
  EXPECT_EQ(s.consecutive_failures.load(), 0u);
  EXPECT_EQ(s.consecutive_successes.load(), 0u);
  EXPECT_FALSE(s.last_failure.has_value());
}

TEST(GatewayTest, DefaultGatewayHoldsEmptyRouterAndChainADefaultLimiterAndBreaker) {
  Gateway gateway;
  ASSERT_TRUE(gateway.router() && gateway.middleware_chain());
  EXPECT_EQ(gateway.router()->route_count(), 0u);
  EXPECT_TRUE(gateway.middleware_chain()->middlewares.empty());

  ASSERT_TRUE(gateway.rate_limiter());
  const RateLimitConfig& limits = gateway.rate_limiter()->config();
  // The defaults: 10 requests a second, bursts of 20, over a 60-second window.
  EXPECT_EQ((std::tuple{limits.requests_per_second, limits.burst_size, limits.window_seconds}),
            (std::tuple{10u, 20u, uint64_t{60}}));

  ASSERT_TRUE(gateway.circuit_breaker());
  const CircuitBreakerConfig& c = gateway.circuit_breaker()->config();
  // Thresholds of 5 failures and 3 successes, a 60 s time-out and a 30 s monitoring period.
  EXPECT_EQ((std::tuple{c.failure_threshold, c.success_threshold, c.timeout_seconds, c.monitoring_period_seconds}),
            (std::tuple{5u, 3u, uint64_t{60}, uint64_t{30}}));
  expect_fresh(*gateway.circuit_breaker());
}

TEST(GatewayTest, SwitchedOffLimiterAndBreakerAreNotMade) {
  GatewayConfig config;
  config.enable_rate_limiting = false;
  config.enable_circuit_breaker = false;
  // Switching both off leaves their accessors empty while the router is still made.
  Gateway gateway(config);
  EXPECT_FALSE(gateway.rate_limiter());
  EXPECT_FALSE(gateway.circuit_breaker());
  EXPECT_TRUE(gateway.router());
}

TEST(CircuitBreakerTest, CopiesShareStatisticsAndKeepTheirOwnSettings) {
  auto before = std::chrono::steady_clock::now();
  // Of the four values only the second, 9, is checked, as success_threshold; the statistics window
  // starts at construction, no earlier than `before`.
  CircuitBreaker breaker(CircuitBreakerConfig{0, 9, 0, 1});
  expect_fresh(breaker);
  EXPECT_GE(breaker.stats()->window_start, before);
  EXPECT_EQ(breaker.config().success_threshold, 9u);

  // A copy holds the same statistics object, so counts taken through either are seen by both, but
  // its settings are its own.
  CircuitBreaker copy = breaker;
  EXPECT_EQ(copy.stats(), breaker.stats());
  EXPECT_NE(&copy.config(), &breaker.config());
}

TEST(LoadBalancerTest, MadeEmptyWithTheStrategyByte) {
  // The byte is kept as given, up to 255, and each balancer starts with no servers, no stats and
  // its counter at zero.
  for (LoadBalancingStrategy strategy : {0, 3, 255}) {
    LoadBalancer balancer(strategy);
    EXPECT_EQ(balancer.strategy(), strategy);
    EXPECT_EQ(balancer.server_count_unlocked(), 0u);
    EXPECT_EQ(balancer.stats_count_unlocked(), 0u);
    EXPECT_EQ(balancer.counter(), 0u);
  }
}

}  // namespace
}  // namespace zolk::gateway

// Traffic management records: route actions, traffic routes with their match criteria and
// retry policies, traffic splits and subsets, per-service breaker and rate-limit settings,
// and the traffic manager that keeps them by service. Nothing routes traffic or fills the
// manager's tables yet. Covered by tests/native/service_mesh/records_test.cpp and
// tests/python/test_gateway.py.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "service_mesh/shared_table.h"

namespace zolk::service_mesh::traffic_management {

struct WeightedDestination {
  std::string destination;
  uint32_t weight = 0;
  std::optional<std::string> subset;
};

// What a route does with matching traffic: spread it over destinations, redirect it, or
// answer it directly.
struct RouteAction {
  struct Route {
    std::vector<WeightedDestination> destinations;
  };
  struct Redirect {
    std::string target;
  };
  struct DirectResponse {
    uint16_t status = 200;
    std::string body;
  };

  std::variant<Route, Redirect, DirectResponse> action;
};

struct MatchCriteria {
  std::optional<std::string> path_prefix;
  std::map<std::string, std::string> headers;
  std::optional<std::string> method;
  std::map<std::string, std::string> query_params;
};

// How a route retries; not the queue's retry policy.
struct RetryPolicy {
  std::vector<std::string> retry_on;
  uint32_t max_attempts = 0;
  uint64_t per_try_timeout_ms = 0;
};

struct TrafficRoute {
  std::string name;
  std::string service_name;
  std::string description;
  MatchCriteria match;
  RouteAction action;
  std::optional<RetryPolicy> retry_policy;
  std::optional<uint64_t> timeout_ms;
  uint32_t priority = 0;
};

struct Subset {
  std::string name;
  std::map<std::string, std::string> labels;
  uint32_t weight = 0;
};

struct TrafficSplit {
  std::string service_name;
  std::string default_subset;
  std::map<std::string, Subset> subsets;
};

// Per-service outlier settings; not the gateway's breaker settings.
struct CircuitBreakerConfig {
  uint32_t consecutive_errors = 0;
  uint64_t interval_seconds = 0;
  uint64_t base_ejection_seconds = 0;
  uint32_t max_ejection_percent = 0;
};

// Per-service rate-limit settings; not the gateway's rate-limit settings.
struct RateLimitConfig {
  uint32_t requests_per_unit = 0;
  uint64_t unit_seconds = 0;
  uint32_t burst = 0;
};

// The HTTP client a manager would send through: a 30-second request and a 10-second connect
// time-out. No request is ever sent, so no connection handle is made for it.
struct HttpClientSettings {
  std::chrono::seconds request_timeout{30};
  std::chrono::seconds connect_timeout{10};
};

// Copies share the tables and the task list.
class TrafficManager {
 public:
  explicit TrafficManager(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const HttpClientSettings& http_client() const { return http_client_; }
  const SharedTable<std::unordered_map<std::string, std::vector<TrafficRoute>>>& routes() const { return routes_; }
  const SharedTable<std::unordered_map<std::string, TrafficSplit>>& traffic_splits() const { return splits_; }
  const SharedTable<std::unordered_map<std::string, CircuitBreakerConfig>>& circuit_breakers() const {
    return breakers_;
  }
  const SharedTable<std::unordered_map<std::string, RateLimitConfig>>& rate_limits() const { return rate_limits_; }
  const TaskList& tasks() const { return tasks_; }

 private:
  SharedTable<std::unordered_map<std::string, std::vector<TrafficRoute>>> routes_ =
      make_shared_table<std::unordered_map<std::string, std::vector<TrafficRoute>>>();
  SharedTable<std::unordered_map<std::string, TrafficSplit>> splits_ =
      make_shared_table<std::unordered_map<std::string, TrafficSplit>>();
  SharedTable<std::unordered_map<std::string, CircuitBreakerConfig>> breakers_ =
      make_shared_table<std::unordered_map<std::string, CircuitBreakerConfig>>();
  SharedTable<std::unordered_map<std::string, RateLimitConfig>> rate_limits_ =
      make_shared_table<std::unordered_map<std::string, RateLimitConfig>>();
  TaskList tasks_ = make_shared_table<std::vector<TaskHandle>>();
  HttpClientSettings http_client_;
  bool enabled_;
};

}  // namespace zolk::service_mesh::traffic_management

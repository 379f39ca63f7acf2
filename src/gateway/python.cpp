// The Python face of the gateway records: the gateway and its settings, routes and the
// router, the rate-limit and circuit-breaker records, and back-end servers. Settings and
// figures are read and changed through get_*/set_* methods, not properties.
// Covered by tests/python/test_gateway.py.
#include <memory>
#include <string>

#include "gateway/circuit_breaker.h"
#include "gateway/gateway.h"
#include "gateway/load_balancer.h"
#include "gateway/rate_limit.h"
#include "gateway/routing/router.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using namespace gateway;
using routing::Route;
using routing::Router;

// Classes that carry only their documentation: nothing in the library makes one.
struct SlidingWindowRateLimiter {};
// Empty, like SlidingWindowRateLimiter. It exists only so bind_load_balancing can register a
// documented class; it holds none of ServerStats' counters.
struct LoadBalancerServerStats {};

// get_<name>($self) for one field: these records read through methods, not properties.
template <class T, class V>
void getter(py::ClassDef<T>& def, const std::string& name, V T::*field) {
  // For name "burst_size" this registers "get_burst_size($self)". The lambda keeps the member
  // pointer and returns a copy of that field.
  def.method(("get_" + name + "($self)").c_str(), [field](const T& o) { return o.*field; });
}

// get_<name>($self) and set_<name>($self, value) for one field.
template <class T, class V>
void getter_setter(py::ClassDef<T>& def, const std::string& name, V T::*field) {
  // The getter is registered first, then the setter for the same field, so the two always come as
  // a pair.
  getter(def, name, field);
  // The setter takes the new value as the field's own type V and assigns it straight into the
  // Python-held record.
  def.method(("set_" + name + "($self, value)").c_str(), [field](T& o, V value) { o.*field = value; });
}

// Each call yields a lambda that registers a route with a fixed HTTP method. All callers pass
// string literals, which live for the whole program, so keeping the bare pointer in the lambda
// stays valid.
auto adds_route(const char* method) {
  return [method](const std::shared_ptr<Router>& router, std::string path) {
    // The fixed method and the caller's path make a Route, which is appended to the shared router.
    router->add_route(Route(method, std::move(path)));
  };
}

void bind_gateway_and_routes(py::Registry& r) {
  // Only the no-argument constructor is bound. The gateway therefore always gets default settings,
  // both switches on, so it carries a rate limiter and a breaker, and Python reaches none of its
  // parts.
  r.cls<std::shared_ptr<Gateway>>("ZOLKGateway",
                                  "The API gateway: default settings, an empty router and middleware chain, "
                                  "a rate limiter and a circuit breaker. It serves no requests.")
      .init("ZOLKGateway()", [] { return std::make_shared<Gateway>(); });
  // Held by value and bound with no getters. It cannot be handed to ZOLKGateway, whose constructor
  // takes no arguments.
  r.cls<GatewayConfig>("ZOLKGatewayConfig",
                       "Gateway settings: listen address and port, limits, feature switches and CORS lists. "
                       "Its fields cannot be read back.")
      .init("ZOLKGatewayConfig()", [] { return GatewayConfig{}; })
      .static_method("py_new_with_address(listen_address, listen_port)",
                     [](std::string address, uint16_t port) {
                       GatewayConfig config;
                       config.listen_address = std::move(address);
                       config.listen_port = port;
                       return config;
                     },
                     "Default settings with the given listen address and port.");
  // Held by value; only the constructor is bound, so a route's method and path cannot be read back
  // from Python.
  r.cls<Route>("ZOLKRoute", "A route: an HTTP method and a path with the default handler and no middleware.")
      .init("ZOLKRoute(method, path)", [](std::string method, std::string path) {
        return Route(std::move(method), std::move(path));
      });
  // Held through a shared pointer. Every method below works on the router it points to, not on a
  // copy.
  r.cls<std::shared_ptr<Router>>("ZOLKRouter", "The gateway's registry of routes, kept in the order added.")
      .init("ZOLKRouter()", [] { return std::make_shared<Router>(); })
      .method("add_get_route($self, path)", adds_route("GET"), "Adds a GET route to the router from Python")
      .method("add_post_route($self, path)", adds_route("POST"), "Adds a POST route to the router from Python")
      .method("add_put_route($self, path)", adds_route("PUT"), "Adds a PUT route to the router from Python")
      .method("add_delete_route($self, path)", adds_route("DELETE"), "Adds a DELETE route to the router from Python")
      .method("add_patch_route($self, path)", adds_route("PATCH"), "Adds a PATCH route to the router from Python")
      .method("add_options_route($self, path)", adds_route("OPTIONS"),
              "Adds an OPTIONS route to the router from Python")
      .method("add_custom_route($self, method, path)",
              [](const std::shared_ptr<Router>& router, std::string method, std::string path) {
                // This binding passes the method string to Route exactly as given, unlike the
                // fixed-method helpers above.
                router->add_route(Route(std::move(method), std::move(path)));
              },
              "Adds a custom route to the router from Python")
      .method("get_route_count($self)", [](const std::shared_ptr<Router>& router) { return router->route_count(); },
              "Gets the number of routes registered in the router")
      .method("clear_all_routes($self)", [](const std::shared_ptr<Router>& router) { router->clear_all_routes(); },
              "Clears all routes from the router");
}

void bind_rate_limit(py::Registry& r) {
  // No constructor or methods are bound for the rate limiter here.
  r.cls<std::shared_ptr<RateLimiter>>("ZOLKRateLimiter", "A rate limiter with its settings and per-key buckets.");
  // Kept in a variable because getter_setter adds the field methods after the chained calls end.
  auto config = r.cls<RateLimitConfig>("ZOLKRateLimitConfig",
                                       "Rate-limit settings: requests per second, burst size and window in "
                                       "seconds; by default 10, 20 and 60.");
  config.init("ZOLKRateLimitConfig()", [] { return RateLimitConfig{}; })
      .static_method("py_new_with_values(requests_per_second, burst_size, window_seconds)",
                     [](uint32_t rate, uint32_t burst, uint64_t window) {
                       // Brace initialization fills fields in declaration order, so the arguments
                       // must stay in RateLimitConfig's field order.
                       return RateLimitConfig{rate, burst, window};
                     },
                     "Settings with exactly these values.");
  // Each field gets a get_/set_ pair: set_burst_size(40) followed by get_burst_size() gives 40.
  getter_setter(config, "requests_per_second", &RateLimitConfig::requests_per_second);
  getter_setter(config, "burst_size", &RateLimitConfig::burst_size);
  getter_setter(config, "window_seconds", &RateLimitConfig::window_seconds);

  // Registered under its bare name, without the ZOLK prefix the other classes carry.
  auto stats = r.cls<RateLimitStats>("RateLimitStats", "Figures of one rate-limiter bucket.");
  stats.init("RateLimitStats(current_tokens, total_requests)",
             [](uint64_t tokens, uint64_t total) { return RateLimitStats{tokens, total}; });
  // Only getters are bound: once built, a stats record cannot be changed from Python.
  getter(stats, "current_tokens", &RateLimitStats::current_tokens);
  getter(stats, "total_requests", &RateLimitStats::total_requests);

  // No constructor is bound, so Python can see this class but never create one.
  r.cls<SlidingWindowRateLimiter>("ZOLKSlidingWindowRateLimiter",
                                  "A rate limiter over a sliding time window. Not available from Python.");
}

void bind_circuit_breaker(py::Registry& r) {
  // As with the rate limiter, only the class and its documentation are registered.
  r.cls<std::shared_ptr<CircuitBreaker>>("ZOLKCircuitBreaker",
                                         "A circuit breaker with its settings and shared statistics.");
  auto config = r.cls<CircuitBreakerConfig>("ZOLKCircuitBreakerConfig",
                                            "Circuit-breaker settings: failure and success thresholds, timeout "
                                            "and monitoring period in seconds; by default 5, 3, 60 and 30.");
  config.init("ZOLKCircuitBreakerConfig()", [] { return CircuitBreakerConfig{}; })
      .static_method(
          "py_new_with_values(failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds)",
          [](uint32_t failures, uint32_t successes, uint64_t timeout, uint64_t period) {
            // The arguments follow CircuitBreakerConfig's field order: failure_threshold,
            // success_threshold, timeout_seconds, monitoring_period_seconds.
            return CircuitBreakerConfig{failures, successes, timeout, period};
          },
          "Settings with exactly these values.");
  getter_setter(config, "failure_threshold", &CircuitBreakerConfig::failure_threshold);
  getter_setter(config, "success_threshold", &CircuitBreakerConfig::success_threshold);
  getter_setter(config, "timeout_seconds", &CircuitBreakerConfig::timeout_seconds);
  getter_setter(config, "monitoring_period_seconds", &CircuitBreakerConfig::monitoring_period_seconds);

  // The names are listed in the same order as CircuitBreakerState's enumerators.
  r.enumeration<CircuitBreakerState>("ZOLKCircuitBreakerState", "The state of a circuit breaker.",
                                     {"Closed", "Open", "HalfOpen"});

  // The state field here is free text, not ZOLKCircuitBreakerState, so any string is accepted.
  auto metrics = r.cls<CircuitBreakerMetrics>("CircuitBreakerMetrics",
                                              "A snapshot of a circuit breaker's figures for reporting.");
  metrics.init("CircuitBreakerMetrics(state, failure_count, success_count, consecutive_failures, "
               "consecutive_successes)",
               [](std::string state, uint64_t failures, uint64_t successes, uint64_t in_a_row_failed,
                  uint64_t in_a_row_succeeded) {
                 // The arguments follow CircuitBreakerMetrics' field order, with the state string
                 // moved in.
                 return CircuitBreakerMetrics{std::move(state), failures, successes, in_a_row_failed,
                                              in_a_row_succeeded};
               });
  // Only getters are bound, so a metrics snapshot is read-only from Python.
  getter(metrics, "state", &CircuitBreakerMetrics::state);
  getter(metrics, "failure_count", &CircuitBreakerMetrics::failure_count);
  getter(metrics, "success_count", &CircuitBreakerMetrics::success_count);
  getter(metrics, "consecutive_failures", &CircuitBreakerMetrics::consecutive_failures);
  getter(metrics, "consecutive_successes", &CircuitBreakerMetrics::consecutive_successes);
}

void bind_load_balancing(py::Registry& r) {
  // Only setters are bound. The id and URL are fixed at construction, and the healthy flag has no
  // binding.
  r.cls<BackendServer>("ZOLKBackendServer",
                       "A back-end server: id, URL, weight (1), maximum connections (100), health-check path "
                       "(\"/health\"). Its fields cannot be read back.")
      .init("ZOLKBackendServer(id, url)", [](std::string id, std::string url) {
        return BackendServer(std::move(id), std::move(url));
      })
      .method("set_weight($self, weight)", [](BackendServer& s, uint32_t weight) { s.weight = weight; })
      .method("set_max_connections($self, max_connections)",
              [](BackendServer& s, uint64_t max) { s.max_connections = max; })
      .method("set_health_check_path($self, path)",
              [](BackendServer& s, std::string path) { s.health_check_path = std::move(path); });
  // Carries documentation only, like ZOLKSlidingWindowRateLimiter: no constructor or methods.
  r.cls<LoadBalancerServerStats>("LoadBalancerServerStats", "Per-server load-balancer statistics.");
}

}  // namespace

// Registers the four groups on the same registry, one helper per header's records.
void bind_gateway(py::Registry& r) {
  bind_gateway_and_routes(r);
  bind_rate_limit(r);
  bind_circuit_breaker(r);
  bind_load_balancing(r);
}

}  // namespace zolk

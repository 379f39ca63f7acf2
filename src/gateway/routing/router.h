// The gateway's route registry: routes added by method and path, kept in order, and a route
// cache that adding and clearing empty. The request, reply, handler and middleware contracts
// routes refer to live here too. Nothing matches requests or calls handlers yet.
// Covered by tests/native/gateway/router_test.cpp and tests/python/test_gateway.py.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/lock.h"

namespace zolk::gateway::routing {

// Where the router's lock failures are logged, at level error.
inline constexpr const char* kLogTarget = "zolk::gateway::routing";

struct GatewayRequest {
  std::string request_id;
  std::string method;
  std::string path;
  std::string remote_address;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query_params;
  std::chrono::system_clock::time_point received_at;
};

struct GatewayResponse {
  uint16_t status_code = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string request_id;
};

// Answers one request. Shared between routes and called from any thread.
class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  virtual boost::asio::awaitable<Result<GatewayResponse>> handle(GatewayRequest request) const = 0;
};

// The process-wide default handler: status 200, no headers, "Hello from ZOLK Python!",
// complete on its first resumption.
std::shared_ptr<const RouteHandler> default_route_handler();

// A gateway middleware. None exists yet; chains and routes hold them by shared pointer.
class Middleware {
 public:
  virtual ~Middleware() = default;
};

struct Route {
  // The method and path texts as given, the default handler and no middleware.
  Route(std::string method, std::string path);

  std::string method;
  std::string path;
  std::shared_ptr<const RouteHandler> handler;
  std::vector<std::shared_ptr<Middleware>> middlewares;
};

// Thread-safe. Writers take the route list, then the cache, and release in reverse order.
// A poisoned lock stays poisoned: the router then logs each refused change and counts 0
// routes; it never reports a lock failure to its caller.
class Router {
 public:
  Router() = default;

  // Appends the route (equal routes are kept twice) and empties the cache. When the route
  // list is poisoned the route is dropped; when only the cache is, the route is still added.
  void add_route(Route route);
  // The number of routes; 0 when the route list is poisoned.
  size_t route_count() const;
  // Removes every route and cache entry, or nothing when either lock is poisoned.
  void clear_all_routes();

 private:
  friend struct RouterTestAccess;

  GuardedLock<std::vector<Route>> routes_;
  GuardedLock<std::unordered_map<std::string, Route>> cache_;
};

}  // namespace zolk::gateway::routing

// The router's locking and logging, and the default route handler. Covered by
// tests/native/gateway/router_test.cpp.
#include "gateway/routing/router.h"

#include <fmt/format.h>

#include "platform/log_facade.h"

namespace zolk::gateway::routing {
namespace {

class DefaultRouteHandler final : public RouteHandler {
 public:
  // Ignores the request: every call builds the same reply, so its request_id stays empty and the
  // caller must fill it in.
  boost::asio::awaitable<Result<GatewayResponse>> handle(GatewayRequest) const override {
    GatewayResponse reply;
    reply.status_code = 200;
    reply.body = "Hello from ZOLK Python!";
    co_return reply;
  }
};

// Produces one error line such as "Failed to acquire routes write lock: <error display>", so a
// refused change can be traced by which lock failed.
void log_lock_failure(const char* what, const LockError& error) {
  platform::log_event(platform::LogLevel::Error, kLogTarget,
                      fmt::format("Failed to acquire {}: {}", what, error.display()));
}

}  // namespace

std::shared_ptr<const RouteHandler> default_route_handler() {
  // A function-local static is built once, on the first call, even when several threads call at
  // once; every Route then shares this one instance.
  static const auto handler = std::make_shared<const DefaultRouteHandler>();
  return handler;
}

Route::Route(std::string method, std::string path)
    : method(std::move(method)), path(std::move(path)), handler(default_route_handler()) {}

void Router::add_route(Route route) {
  auto routes = routes_.write_safe("routes for add_route");
  if (!routes) {
    log_lock_failure("routes write lock", routes.error());
    return;
  }
  // The route is pushed before the cache lock is tried, so with a poisoned cache the new route
  // stays while the cache keeps its old entries.
  routes->push_back(std::move(route));
  auto cache = cache_.write_safe("cache for add_route");
  if (!cache) {
    log_lock_failure("cache write lock", cache.error());
    return;
  }
  cache->clear();
}

size_t Router::route_count() const {
  auto routes = routes_.read_safe("routes for count");
  return routes ? routes->size() : 0;
}

void Router::clear_all_routes() {
  auto routes = routes_.write_safe("routes for clear");
  if (!routes) {
    log_lock_failure("routes write lock", routes.error());
    return;
  }
  // Both locks are taken before anything is cleared, so a poisoned cache leaves the route list
  // untouched too, unlike add_route.
  auto cache = cache_.write_safe("cache for clear");
  if (!cache) {
    log_lock_failure("cache write lock", cache.error());
    return;
  }
  routes->clear();
  cache->clear();
}

}  // namespace zolk::gateway::routing

// The router under concurrent use, its poisoned-lock paths with their log lines, and the
// default route handler.
#include "gateway/routing/router.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/log_facade.h"
#include "platform/runtime/loop.h"

namespace zolk::gateway::routing {

// Reaches the router's private route list and cache locks for the tests below.
struct RouterTestAccess {
  // Copies the route list out under a read lock labelled "test".
  static std::vector<Route> routes(const Router& r) { return *r.routes_.read_safe("test"); }
  static void poison_routes(Router& r) { poison(r.routes_); }
  static void poison_cache(Router& r) { poison(r.cache_); }

  // A writer that fails while holding the lock leaves it poisoned.
  template <class T>
  static void poison(GuardedLock<T>& lock) {
    // The guard is still held when the exception leaves the block, so it is released during
    // unwinding, which marks the lock poisoned; the exception is swallowed so the test goes on.
    try {
      auto guard = lock.write_safe("test");
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

// Captures the log lines written while each test runs.
class RouterLogTest : public ::testing::Test {
 protected:
  // The texts logged so far, each of which must be an error from the router.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const test::LoggedLine& line : log_.lines()) {
      EXPECT_EQ(line.level, platform::LogLevel::Error);
      EXPECT_EQ(line.target, "zolk::gateway::routing");
      out.push_back(line.text);
    }
    return out;
  }
  test::LogCapture log_;
};

TEST(RouterTest, SixteenThreadsAddingAndCountingKeepEveryRoute) {
  constexpr int kThreads = 16;
  constexpr int kRoutesEach = 500;
  Router router;
  std::vector<std::thread> threads;
  // 16 threads each add 500 routes whose paths carry the thread and index, so all 8000 differ; odd
  // threads use POST, even ones GET.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&router, t] {
      size_t last_count = 0;
      for (int i = 0; i < kRoutesEach; ++i) {
        router.add_route(Route(t % 2 ? "POST" : "GET", "/t" + std::to_string(t) + "/r" + std::to_string(i)));
        // Counts never go back and always include this thread's own routes.
        size_t count = router.route_count();
        EXPECT_GE(count, last_count);
        EXPECT_GE(count, size_t(i + 1));
        last_count = count;
      }
    });
  }
  for (auto& th : threads) th.join();

  // After the joins no add may have been lost, and each route keeps the default handler and no
  // middleware.
  ASSERT_EQ(router.route_count(), size_t(kThreads * kRoutesEach));
  std::set<std::string> seen;
  for (const Route& route : RouterTestAccess::routes(router)) {
    EXPECT_TRUE(seen.insert(route.method + " " + route.path).second) << route.path;
    EXPECT_EQ(route.handler, default_route_handler());
    EXPECT_TRUE(route.middlewares.empty());
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kRoutesEach));

  router.clear_all_routes();
  EXPECT_EQ(router.route_count(), 0u);
}

TEST(RouterTest, RoutesKeepTheirOrderTextsAndDuplicates) {
  Router router;
  // Adds keep every route in arrival order, with no merging of duplicates and no change to the
  // method's case or to an empty path.
  router.add_route(Route("GET", "/a"));
  router.add_route(Route("GET", "/a"));
  router.add_route(Route("get", ""));
  auto routes = RouterTestAccess::routes(router);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1].method + routes[1].path, "GET/a");
  EXPECT_EQ(routes[2].method, "get");
  EXPECT_EQ(routes[2].path, "");
}

TEST_F(RouterLogTest, PoisonedRouteListDropsAddsCountsZeroAndRefusesClear) {
  Router router;
  router.add_route(Route("GET", "/kept"));
  // With the route list poisoned, adds are dropped, the count reads 0 although "/kept" was added
  // before, and clear is refused; the add and the clear log one error each, the count none.
  RouterTestAccess::poison_routes(router);

  router.add_route(Route("GET", "/dropped"));
  EXPECT_EQ(router.route_count(), 0u);
  router.clear_all_routes();

  const std::string poisoned = "Failed to acquire routes write lock: Lock poisoned during acquisition: ";
  EXPECT_EQ(messages(), (std::vector<std::string>{poisoned + "routes for add_route", poisoned + "routes for clear"}));
}

TEST_F(RouterLogTest, PoisonedCacheStillAddsButRefusesClear) {
  Router router;
  // A poisoned cache does not stop adds from reaching the route list, but each add logs the cache
  // error, and clear logs it too and leaves both routes in place.
  RouterTestAccess::poison_cache(router);

  router.add_route(Route("GET", "/a"));
  router.add_route(Route("PUT", "/b"));
  EXPECT_EQ(router.route_count(), 2u);
  router.clear_all_routes();
  EXPECT_EQ(router.route_count(), 2u);

  const std::string cache_add =
      "Failed to acquire cache write lock: Lock poisoned during acquisition: cache for add_route";
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            cache_add,
                            cache_add,
                            "Failed to acquire cache write lock: Lock poisoned during acquisition: cache for clear",
                        }));
}

// A router whose locks are never poisoned writes nothing to the log.
TEST_F(RouterLogTest, HealthyRouterLogsNothing) {
  Router router;
  router.add_route(Route("GET", "/"));
  router.clear_all_routes();
  EXPECT_EQ(router.route_count(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST(DefaultRouteHandlerTest, AnswersWithTheGreeting) {
  GatewayRequest request;
  request.method = "POST";
  request.body = "ignored";
  namespace runtime = platform::runtime;
  // The handler's result is awaited on a loop made for this scope; the method and body sent do not
  // change the reply.
  runtime::LoopScope scope;
  Result<GatewayResponse> reply = runtime::run_to_completion(default_route_handler()->handle(std::move(request)));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_TRUE(reply->headers.empty());
  EXPECT_EQ(reply->body, "Hello from ZOLK Python!");
  EXPECT_EQ(reply->body.size(), 23u);
  EXPECT_EQ(reply->request_id, "");
}

}  // namespace
}  // namespace zolk::gateway::routing

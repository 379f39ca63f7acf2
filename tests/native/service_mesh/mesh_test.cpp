// The service mesh's tables: registration, discovery and its 30-second cache on a clock the
// test moves, health updates, and which parts the mesh builds from its settings.
#include "service_mesh/mesh.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/loop.h"

namespace zolk::service_mesh {
namespace {

using namespace std::chrono_literals;

ServiceMeshConfig settings(bool discovery = true, bool health_check = false) {
  ServiceMeshConfig config;
  config.health_check_interval = 1s;
  config.enable_service_discovery = discovery;
  config.enable_health_check = health_check;
  return config;
}

// A wall clock that moves only when the test says so.
struct ManualClock {
  std::shared_ptr<WallTime> now = std::make_shared<WallTime>(WallTime{} + 1'700'000'000s);
  WallClock reader() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds by) const { *now += by; }
};

std::vector<std::string> endpoint_texts(const std::vector<ServiceEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const ServiceEndpoint& e : endpoints) out.push_back(e.endpoint);
  return out;
}

std::vector<std::string> discover(ServiceMesh& mesh, const std::string& name) {
  auto found = mesh.discover_service_blocking(name);
  EXPECT_TRUE(found.ok()) << found.error().display();
  return found.ok() ? endpoint_texts(found.value()) : std::vector<std::string>{};
}

std::string discovery_failure(ServiceMesh& mesh, const std::string& name) {
  auto found = mesh.discover_service_blocking(name);
  return found.ok() ? "(found)" : found.error().display();
}

// The asynchronous operations as a blocking call would run them.
Status run(boost::asio::awaitable<void> op) {
  return platform::runtime::block_on([](boost::asio::awaitable<void> op) -> boost::asio::awaitable<Status> {
    co_await std::move(op);
    co_return Status{};
  }(std::move(op)));
}

void mark(ServiceMesh& mesh, const std::string& name, const std::string& endpoint, bool healthy) {
  ASSERT_TRUE(mesh.update_service_health_blocking(name, endpoint, healthy).ok());
}

TEST(ServiceMeshTest, BuildsItsPartsFromTheSettings) {
  ServiceMeshConfig config = settings(false);
  config.enable_traffic_management = true;
  config.load_balancer_strategy = 7;
  config.circuit_breaker_config.failure_threshold = 9;
  config.health_check_interval = 42s;
  ServiceMesh mesh(config);
  EXPECT_FALSE(mesh.discovery()->enabled());
  EXPECT_TRUE(mesh.traffic_manager()->enabled());
  EXPECT_EQ(mesh.load_balancer()->strategy(), 7);
  EXPECT_EQ(mesh.circuit_breaker()->config().failure_threshold, 9u);
  EXPECT_EQ(mesh.health_checker()->check_interval(), 42s);
}

TEST(ServiceMeshTest, DiscoveryFailuresNameTheirCause) {
  ServiceMesh mesh(settings());
  ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:1", 1).ok());
  EXPECT_EQ(discovery_failure(mesh, "api"), "Service mesh error: No healthy endpoints for service 'api'");
  EXPECT_EQ(discovery_failure(mesh, "Api"), "Service mesh error: Service 'Api' not found");
  mark(mesh, "api", "127.0.0.1:1", true);

  ServiceMesh switched_off(settings(false));
  ASSERT_TRUE(switched_off.register_service_blocking("api", "127.0.0.1:1", 1).ok());
  mark(switched_off, "api", "127.0.0.1:1", true);
  EXPECT_EQ(discovery_failure(switched_off, "api"), "Service mesh error: Service discovery is disabled");
}

TEST(ServiceMeshTest, RegistrationKeepsOrderWeightAndMetadata) {
  ManualClock clock;
  ServiceMesh mesh(settings(), clock.reader());
  WallTime registered = *clock.now;
  ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:2", 3).ok());
  ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:1", 4).ok());
  ASSERT_TRUE(run(mesh.register_service("api", "127.0.0.1:3", 5, {{"zone", "a"}})).ok());
  clock.advance(5s);
  for (const char* e : {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"}) mark(mesh, "api", e, true);

  auto found = mesh.discover_service_blocking("api");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(endpoint_texts(found.value()), (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:1", "127.0.0.1:3"}));
  const ServiceEndpoint& last = found.value().back();
  EXPECT_EQ(last.service_name, "api");
  EXPECT_EQ(last.weight, 5u);
  EXPECT_EQ(last.metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(last.health_status, EndpointHealth::Healthy);
  EXPECT_EQ(last.last_health_check, registered + 5s);
}

TEST(ServiceMeshTest, UpdatesMarkOnlyTheFirstExactMatch) {
  ServiceMesh mesh(settings());
  ASSERT_TRUE(mesh.register_service_blocking("", "", 1).ok());
  ASSERT_TRUE(mesh.register_service_blocking("", "", 2).ok());
  ASSERT_TRUE(mesh.register_service_blocking("", "x", 3).ok());
  mark(mesh, "", "X", true);        // texts compare exactly
  mark(mesh, "other", "x", true);   // an unknown service changes nothing
  EXPECT_EQ(discovery_failure(mesh, ""), "Service mesh error: No healthy endpoints for service ''");
  mark(mesh, "", "", true);
  auto found = mesh.discover_service_blocking("");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].weight, 1u);
}

TEST(ServiceMeshTest, CacheAnswersForThirtySecondsThenReadsAfresh) {
  ManualClock clock;
  ServiceMesh mesh(settings(), clock.reader());
  ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:1", 1).ok());
  mark(mesh, "api", "127.0.0.1:1", true);
  EXPECT_EQ(discover(mesh, "api"), std::vector<std::string>{"127.0.0.1:1"});

  // Changes after the answer do not show while it is fresh.
  mark(mesh, "api", "127.0.0.1:1", false);
  ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:2", 1).ok());
  mark(mesh, "api", "127.0.0.1:2", true);
  clock.advance(30s - 1ns);
  EXPECT_EQ(discover(mesh, "api"), std::vector<std::string>{"127.0.0.1:1"});

  // At exactly 30 s the entry is stale: the table is read and cached again.
  clock.advance(1ns);
  EXPECT_EQ(discover(mesh, "api"), std::vector<std::string>{"127.0.0.1:2"});
  mark(mesh, "api", "127.0.0.1:1", true);
  clock.advance(29s);
  EXPECT_EQ(discover(mesh, "api"), std::vector<std::string>{"127.0.0.1:2"});

  // A failed discovery caches nothing and does not revive the stale entry.
  clock.advance(1s);
  mark(mesh, "api", "127.0.0.1:1", false);
  mark(mesh, "api", "127.0.0.1:2", false);
  EXPECT_EQ(discovery_failure(mesh, "api"), "Service mesh error: No healthy endpoints for service 'api'");
  mark(mesh, "api", "127.0.0.1:1", true);
  EXPECT_EQ(discover(mesh, "api"), std::vector<std::string>{"127.0.0.1:1"});
}

TEST(ServiceMeshTest, RegistrationStartsChecksOnlyWhileSwitchedOn) {
  for (bool health_check : {false, true}) {
    ServiceMesh mesh(settings(true, health_check));
    ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:1", 1).ok());
    ASSERT_TRUE(mesh.register_service_blocking("api", "127.0.0.1:1", 1).ok());
    EXPECT_EQ(mesh.health_checker()->started_checks(), health_check ? 2u : 0u);
  }
}

TEST(ServiceMeshTest, BlockingCallsAreRefusedInsideARunningLoop) {
  ServiceMesh mesh(settings());
  Status inner = platform::runtime::block_on([](ServiceMesh* m) -> boost::asio::awaitable<Status> {
    co_return m->register_service_blocking("api", "127.0.0.1:1", 1);
  }(&mesh));
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().display(), platform::runtime::kCannotBlockInRuntime);
  EXPECT_EQ(discovery_failure(mesh, "api"), "Service mesh error: Service 'api' not found");
}

}  // namespace
}  // namespace zolk::service_mesh

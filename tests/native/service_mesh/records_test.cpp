// The service-discovery record and the traffic manager as the service mesh makes them.
#include <gtest/gtest.h>

#include "service_mesh/discovery.h"
#include "service_mesh/traffic_management/traffic_manager.h"

namespace zolk::service_mesh {
namespace {

TEST(ServiceDiscoveryTest, MadeWithItsSwitchAndEmptyTables) {
  for (bool enabled : {false, true}) {
    ServiceDiscovery discovery(enabled);
    EXPECT_EQ(discovery.enabled(), enabled);
    EXPECT_FALSE(discovery.etcd().has_value());
    EXPECT_EQ(discovery.lease_ttl(), std::chrono::seconds(60));
    EXPECT_EQ(discovery.registry()->key_prefix, "/qrn/services");
    EXPECT_TRUE(discovery.registry()->instances->entries.empty());
    EXPECT_TRUE(discovery.registry()->services->entries.empty());
    EXPECT_TRUE(discovery.tasks()->entries.empty());
  }
}

TEST(TrafficManagerTest, CopiesShareTablesAndTheClientHasItsTimeouts) {
  traffic_management::TrafficManager manager(false);
  EXPECT_FALSE(manager.enabled());
  EXPECT_EQ(manager.http_client().request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(manager.http_client().connect_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(manager.routes()->entries.empty());
  EXPECT_TRUE(manager.traffic_splits()->entries.empty());
  EXPECT_TRUE(manager.circuit_breakers()->entries.empty());
  EXPECT_TRUE(manager.rate_limits()->entries.empty());
  EXPECT_TRUE(manager.tasks()->entries.empty());

  traffic_management::TrafficManager copy = manager;
  EXPECT_EQ(copy.routes(), manager.routes());
  EXPECT_EQ(copy.tasks(), manager.tasks());
}

}  // namespace
}  // namespace zolk::service_mesh

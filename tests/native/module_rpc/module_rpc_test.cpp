// The endpoint's listing refuses to block a thread that drives asynchronous tasks.
#include <gtest/gtest.h>

#include "module_rpc/module_rpc.h"
#include "platform/runtime/loop.h"

namespace zolk::module_rpc {
namespace {

TEST(ModuleEndpoint, ListingIsRefusedWhileTheThreadDrivesARuntime) {
  ModuleEndpoint endpoint("billing");
  ASSERT_TRUE(endpoint.list_methods().ok());
  EXPECT_TRUE(endpoint.list_methods().value().empty());
  {
    platform::runtime::LoopScope outer;
    platform::runtime::LoopScope inner;
    auto refused = endpoint.list_methods();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), platform::runtime::kCannotBlockInRuntime);
  }
  EXPECT_FALSE(platform::runtime::loop_running_on_this_thread());
  EXPECT_TRUE(endpoint.list_methods().ok());
}

}  // namespace
}  // namespace zolk::module_rpc

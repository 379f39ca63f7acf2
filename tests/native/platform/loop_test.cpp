// Per-call loops: a result comes back, and a nested blocking call is refused.
#include "platform/runtime/loop.h"

#include <gtest/gtest.h>

namespace zolk::platform::runtime {
namespace {

boost::asio::awaitable<Result<int>> answer() { co_return 42; }

boost::asio::awaitable<Result<int>> nested() {
  Result<int> inner = block_on(answer());
  if (!inner.ok()) co_return std::move(inner).error();
  co_return *inner;
}

TEST(LoopTest, BlockOnReturnsTheResult) {
  auto r = block_on(answer());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_FALSE(loop_running_on_this_thread());
}

TEST(LoopTest, NestedBlockingCallIsRefused) {
  auto r = block_on(nested());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), kCannotBlockInRuntime);
  EXPECT_TRUE(ensure_can_block().ok());
}

}  // namespace
}  // namespace zolk::platform::runtime

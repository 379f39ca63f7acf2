// The broadcast channel: order, independent receivers, overwriting of the oldest values.
#include "platform/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zolk::platform::runtime {
namespace {

std::vector<int> drain(Broadcast<int>::Receiver& r) {
  std::vector<int> out;
  while (auto v = r.try_receive()) out.push_back(*v);
  return out;
}

TEST(BroadcastTest, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  Broadcast<int> channel(4);
  auto early = channel.subscribe();
  channel.send(1);
  auto late = channel.subscribe();
  EXPECT_EQ(channel.send(2), 2u);
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<int>{2}));
  channel.send(3);
  EXPECT_EQ(drain(early), (std::vector<int>{3}));
  EXPECT_EQ(drain(late), (std::vector<int>{3}));
}

TEST(BroadcastTest, SlowReceiverKeepsTheMostRecentValuesAndCountsTheLost) {
  Broadcast<int> channel(100);
  EXPECT_EQ(channel.capacity(), 128u);
  auto r = channel.subscribe();
  for (int i = 0; i < 300; ++i) channel.send(i);
  std::vector<int> got = drain(r);
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got.front(), 172);
  EXPECT_EQ(got.back(), 299);
  EXPECT_EQ(r.missed(), 172u);
}

TEST(BroadcastTest, SendingWithoutReceiversNeitherBlocksNorFails) {
  Broadcast<std::string> channel(2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(channel.send(std::to_string(i)), 0u);
  {
    auto r = channel.subscribe();
    EXPECT_EQ(channel.send("x"), 1u);
  }
  EXPECT_EQ(channel.send("y"), 0u);
}

TEST(BroadcastTest, ConcurrentSendersLoseNothingWithinCapacity) {
  Broadcast<int> channel(1024);
  auto r = channel.subscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] { for (int i = 0; i < 200; ++i) channel.send(t * 1000 + i); });
  for (auto& s : senders) s.join();
  std::vector<int> got = drain(r);
  EXPECT_EQ(got.size(), 800u);
  EXPECT_EQ(r.missed(), 0u);
  // Each sender's values arrive in the order it sent them.
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % 1000, last[size_t(v / 1000)]);
    last[size_t(v / 1000)] = v % 1000;
  }
}

}  // namespace
}  // namespace zolk::platform::runtime

// A Redis queue's give-back or nack push whose reply was lost, on a link that holds the push
// past the push's wait and then delivers it (a partition that heals, a proxy that buffers): the
// entry lands once, on a server of the test's own behind a relay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime/timer.h"
#include "queue/backends/redis.h"
#include "queue/backends/redis_put_back.h"
#include "redis_server.h"
#include "run_task.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using Clock = std::chrono::steady_clock;
using test::ok;
using test::run;
using namespace std::chrono_literals;

// Every push held by the link 3 s longer than the first try's wait: the first try's
// connection is ended on the server before the list is looked at, so the held push cannot land
// after the look, and the second try waits twice as long, past the hold, so its own push lands
// and is answered. Both kinds of push at once (a give-back's on a connection of the background,
// a cut nack's on the connection handed over), so the test takes one hold. Old code only closed
// its end of the connection: the held push landed after the look had found nothing, and the
// push made again landed too.
TEST(RedisPushFenceTest, APushTheLinkHoldsPastItsWaitAndThenDeliversLandsOnce) {
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string relayed = "redis://127.0.0.1:" + std::to_string(proxy.port());
  const std::string give_back_key = "zolk:test:queue:fence-give-back", nack_key = "zolk:test:queue:fence-nack";
  RedisQueue give_back_queue(give_back_key, platform::redis::parse_url(relayed).value());
  RedisQueue nack_queue(nack_key, platform::redis::parse_url(relayed).value());
  auto give_back_consumer = ok(run(give_back_queue.create_consumer("c")));
  auto nack_consumer = ok(run(nack_queue.create_consumer("c")));
  QueueMessage given = QueueMessage::create({1}), nacked = QueueMessage::create({2});
  for (auto [key, m] : {std::pair(give_back_key, given), std::pair(nack_key, nacked)}) {
    test::redis_command(server.url(), {"RPUSH", key, to_json(m).value()});
  }
  ASSERT_EQ(ok(run(give_back_consumer->receive())), given);
  ASSERT_EQ(ok(run(nack_consumer->receive())), nacked);

  constexpr auto kHold = kFirstPushWait + 3s;
  proxy.delay_requests_holding_any({"LPUSH", "RPUSH"}, kHold);
  auto length = [&server](const std::string& key) {
    return test::redis_command(server.url(), {"LLEN", key}).integer().value();
  };
  Clock::time_point start = Clock::now();
  give_back_consumer->give_back({given});
  // Cut once its push is out, after the nack's 1 s wait: the push goes to the background, and
  // its first wait ends 2 s before the link lets it through.
  ASSERT_FALSE(run(platform::runtime::with_timeout(nack_consumer->nack(nacked.id), 2s)).has_value());

  // The second tries push up to 2 s after the first wait and are held; so would a push made
  // again without the fence be.
  for (Clock::time_point end = start + kFirstPushWait + kHold + 6s; Clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (length(give_back_key) > 1 && length(nack_key) > 1) break;
  }
  EXPECT_EQ(length(give_back_key), 1) << "the given-back message is listed as often";
  EXPECT_EQ(length(nack_key), 1) << "the nacked message is listed as often";
}

}  // namespace
}  // namespace zolk::queue::backends

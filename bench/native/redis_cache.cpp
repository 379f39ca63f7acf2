// Redis operations through zolk's client against a plain blocking hiredis client sending the
// same commands to the same server (127.0.0.1:6379), interleaved over several rounds:
//   - GET and SET of a 100-byte value, one after another: time per call, ratio zolk/hiredis;
//   - 64 GETs in flight at once over the one multiplexed connection against 64 awaited one
//     after another: the throughput ratio.
// Prints medians. A plain timed loop: the peer is a C client, not a Google Benchmark case.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_redis_cache && build/bench/bench_redis_cache
#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/redis/client.h"
#include "platform/runtime/task_group.h"

namespace {

namespace asio = boost::asio;
namespace redis = zolk::platform::redis;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 5000;
constexpr int kRounds = 9;
constexpr int kFanOut = 64;
constexpr int kFanOutRepeats = 200;
const std::string kKey = "zolk:bench:key";
const std::string kValue(100, 'v');

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double per_call_ns(int calls, F&& body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// Runs `task` on a fresh loop on this thread, as a blocking call would.
void run(asio::awaitable<void> task) {
  asio::io_context loop(1);
  asio::co_spawn(loop, std::move(task), asio::detached);
  loop.run();
}

asio::awaitable<void> zolk_calls(redis::Client client, bool set, int calls) {
  for (int i = 0; i < calls; ++i) {
    redis::Command command = set ? redis::Command({"SET", kKey, kValue}) : redis::Command({"GET", kKey});
    zolk::Result<redis::Reply> r = co_await client.execute(std::move(command));
    if (!r) std::fprintf(stderr, "zolk: %s\n", r.error().display().c_str());
  }
}

void hiredis_calls(redisContext* c, bool set, int calls) {
  for (int i = 0; i < calls; ++i) {
    const char* argv[3] = {set ? "SET" : "GET", kKey.data(), kValue.data()};
    size_t lens[3] = {3, kKey.size(), kValue.size()};
    auto* reply = static_cast<redisReply*>(redisCommandArgv(c, set ? 3 : 2, argv, lens));
    if (!reply) std::fprintf(stderr, "hiredis: %s\n", c->errstr);
    freeReplyObject(reply);
  }
}

asio::awaitable<void> one_get(redis::Client client) {
  redis::Command get({"GET", kKey});
  (void)co_await client.execute(std::move(get));
}

// 64 GETs at once, all awaited, `repeats` times.
asio::awaitable<void> fan_out(redis::Client client, int repeats) {
  for (int r = 0; r < repeats; ++r) {
    zolk::platform::runtime::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < kFanOut; ++i) group.spawn(one_get(client));
    co_await group.wait_all();
  }
}

}  // namespace

int main() {
  auto url = redis::parse_url("redis://127.0.0.1:6379");
  asio::io_context setup;
  std::optional<zolk::Result<redis::Client>> connected;
  asio::co_spawn(setup, [](redis::Url url, std::optional<zolk::Result<redis::Client>>* out) -> asio::awaitable<void> {
    out->emplace(co_await redis::Client::connect(std::move(url)));
  }(url.value(), &connected), asio::detached);
  setup.run();
  if (!connected->ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", connected->error().display().c_str());
    return 1;
  }
  redis::Client client = connected->value();
  redisContext* peer = redisConnect("127.0.0.1", 6379);
  if (!peer || peer->err) return 1;

  for (bool set : {true, false}) {
    std::vector<double> zolk_ns, hiredis_ns, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double z = per_call_ns(kCalls, [&] { run(zolk_calls(client, set, kCalls)); });
      double h = per_call_ns(kCalls, [&] { hiredis_calls(peer, set, kCalls); });
      zolk_ns.push_back(z);
      hiredis_ns.push_back(h);
      ratios.push_back(z / h);
    }
    std::printf("%s: zolk %.1f us, hiredis %.1f us per call, median ratio zolk/hiredis = %.2fx\n", set ? "SET" : "GET",
                median(zolk_ns) / 1000, median(hiredis_ns) / 1000, median(ratios));
  }

  std::vector<double> speedups;
  for (int round = 0; round < kRounds; ++round) {
    double concurrent = per_call_ns(kFanOut * kFanOutRepeats, [&] { run(fan_out(client, kFanOutRepeats)); });
    double sequential = per_call_ns(kFanOut * kFanOutRepeats, [&] { run(zolk_calls(client, false, kFanOut * kFanOutRepeats)); });
    speedups.push_back(sequential / concurrent);
  }
  std::printf("64 concurrent GETs over one connection: median throughput %.1fx that of 64 sequential\n", median(speedups));
  redisFree(peer);
}

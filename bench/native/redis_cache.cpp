// The Redis cache backend's get and set against a plain blocking hiredis client sending the
// same commands (GET, SET) to the same server (127.0.0.1:6379), interleaved over rounds:
//   - get and set of a 100-byte value, one after another: time per call, ratio zolk/hiredis;
//   - 64 gets in flight at once over the backend's one multiplexed connection against 64
//     awaited one after another: the throughput ratio.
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

#include "cache/backends/redis.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/task_group.h"

namespace {

namespace asio = boost::asio;
using zolk::cache::backends::RedisCache;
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

asio::awaitable<zolk::Result<bool>> done(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Runs `task` on a fresh loop on this thread, as a blocking call does.
void run(asio::awaitable<void> task) { (void)zolk::platform::runtime::block_on(done(std::move(task))); }

asio::awaitable<void> zolk_calls(RedisCache& cache, bool set, int calls) {
  for (int i = 0; i < calls; ++i) {
    if (set) {
      zolk::Status stored = co_await cache.set(kKey, kValue, std::nullopt);
      if (!stored) std::fprintf(stderr, "zolk: %s\n", stored.error().display().c_str());
    } else {
      zolk::Result<std::optional<std::string>> got = co_await cache.get(kKey);
      if (!got || !*got) std::fprintf(stderr, "zolk: no value\n");
    }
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

asio::awaitable<void> one_get(RedisCache& cache) { (void)co_await cache.get(kKey); }

// 64 gets at once, all awaited, `repeats` times.
asio::awaitable<void> fan_out(RedisCache& cache, int repeats) {
  for (int r = 0; r < repeats; ++r) {
    zolk::platform::runtime::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < kFanOut; ++i) group.spawn(one_get(cache));
    co_await group.wait_all();
  }
}

asio::awaitable<void> connect(std::optional<zolk::Result<std::shared_ptr<RedisCache>>>* out) {
  out->emplace(co_await RedisCache::connect("redis://127.0.0.1:6379"));
}

}  // namespace

int main() {
  asio::io_context setup;
  std::optional<zolk::Result<std::shared_ptr<RedisCache>>> connected;
  asio::co_spawn(setup, connect(&connected), asio::detached);
  setup.run();
  if (!connected->ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", connected->error().display().c_str());
    return 1;
  }
  RedisCache& cache = *connected->value();
  redisContext* peer = redisConnect("127.0.0.1", 6379);
  if (!peer || peer->err) return 1;

  for (bool set : {true, false}) {
    std::vector<double> zolk_ns, hiredis_ns, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double z = per_call_ns(kCalls, [&] { run(zolk_calls(cache, set, kCalls)); });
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
    double concurrent = per_call_ns(kFanOut * kFanOutRepeats, [&] { run(fan_out(cache, kFanOutRepeats)); });
    double sequential = per_call_ns(kFanOut * kFanOutRepeats, [&] { run(zolk_calls(cache, false, kFanOut * kFanOutRepeats)); });
    speedups.push_back(sequential / concurrent);
  }
  std::printf("64 concurrent gets over one connection: median throughput %.1fx that of 64 sequential\n", median(speedups));
  redisFree(peer);
}

// The Redis queue's send, receive and ack of 10,000 messages against a plain blocking hiredis
// client doing the same RPUSH and BLPOP of the same JSON entries on the same server
// (127.0.0.1:6379, database 4), interleaved over rounds; prints the medians and the ratio.
// A plain timed loop: the peer is a C client, not a Google Benchmark case.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_redis_queue && build/bench/bench_redis_queue
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/loop.h"
#include "queue/backends/redis.h"

namespace {

namespace asio = boost::asio;
using zolk::queue::QueueConsumer;
using zolk::queue::QueueMessage;
using zolk::queue::QueueProducer;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kRounds = 7;
const std::string kKey = "zolk:bench:queue";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `task` on a fresh loop on this thread, as a blocking call does.
template <class T>
T run(asio::awaitable<zolk::Result<T>> task) {
  zolk::Result<T> r = zolk::platform::runtime::block_on(std::move(task));
  if (!r) {
    std::fprintf(stderr, "zolk: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

asio::awaitable<zolk::Result<int>> zolk_round(const QueueProducer& producer, const QueueConsumer& consumer,
                                              const QueueMessage& message) {
  for (int i = 0; i < kMessages; ++i) {
    zolk::Status sent = co_await producer.send(message);
    if (!sent) co_return std::move(sent).error();
    zolk::Result<std::optional<QueueMessage>> got = co_await consumer.receive();
    if (!got) co_return std::move(got).error();
    if (!*got) co_return zolk::Error::other("nothing received");
    zolk::Status acked = co_await consumer.ack((*got)->id);
    if (!acked) co_return std::move(acked).error();
  }
  co_return 0;
}

void hiredis_round(redisContext* c, const std::string& entry) {
  for (int i = 0; i < kMessages; ++i) {
    const char* push[3] = {"RPUSH", kKey.data(), entry.data()};
    size_t push_lens[3] = {5, kKey.size(), entry.size()};
    freeReplyObject(redisCommandArgv(c, 3, push, push_lens));
    const char* pop[3] = {"BLPOP", kKey.data(), "5.0"};
    size_t pop_lens[3] = {5, kKey.size(), 3};
    auto* reply = static_cast<redisReply*>(redisCommandArgv(c, 3, pop, pop_lens));
    if (!reply || reply->type != REDIS_REPLY_ARRAY) std::fprintf(stderr, "hiredis: no entry\n");
    freeReplyObject(reply);
  }
}

}  // namespace

int main() {
  using zolk::queue::backends::RedisQueue;
  RedisQueue queue(kKey, zolk::platform::redis::parse_url("redis://127.0.0.1:6379/4").value());
  std::unique_ptr<QueueProducer> producer = run(queue.create_producer());
  std::unique_ptr<QueueConsumer> consumer = run(queue.create_consumer("bench"));
  QueueMessage message = QueueMessage::create(std::vector<uint8_t>(100, 'm'));
  std::string entry = zolk::queue::to_json(message).value();
  redisContext* peer = redisConnect("127.0.0.1", 6379);
  if (!peer || peer->err) return 1;
  freeReplyObject(redisCommand(peer, "SELECT 4"));
  freeReplyObject(redisCommand(peer, "DEL %s", kKey.c_str()));

  std::vector<double> zolk_s, hiredis_s, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double z = seconds([&] { run(zolk_round(*producer, *consumer, message)); });
    double h = seconds([&] { hiredis_round(peer, entry); });
    zolk_s.push_back(z);
    hiredis_s.push_back(h);
    ratios.push_back(z / h);
  }
  std::printf("%d messages sent, received and acknowledged: zolk %.2f s, hiredis RPUSH+BLPOP %.2f s, "
              "median ratio zolk/hiredis = %.2fx\n",
              kMessages, median(zolk_s), median(hiredis_s), median(ratios));
  redisFree(peer);
}

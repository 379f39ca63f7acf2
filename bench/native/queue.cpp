// The in-process queue against a plain std::mutex + std::deque of the same message objects:
// 100,000 messages sent, received and (for the queue) acknowledged, on one thread and with
// 4 producer and 4 consumer threads. The queue also keeps each consumer's in-flight copy and
// runs every operation as a coroutine; the peer does neither. Messages are made before the
// clock starts; a consumer that finds the queue empty yields its thread, on both sides.
// Interleaved rounds; prints the medians and the ratio zolk/peer.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_queue && build/bench/bench_queue
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/backends/memory.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zolk::queue::QueueMessage;

constexpr int kMessages = 100'000;
constexpr int kThreadsPerSide = 4;
constexpr int kRounds = 15;

std::vector<QueueMessage> make_messages() {
  std::vector<QueueMessage> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) out.push_back(QueueMessage::create(std::vector<uint8_t>(64, uint8_t(i))));
  return out;
}

// The peer: what one would write by hand for a queue of messages.
class PlainQueue {
 public:
  void send(QueueMessage m) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(m));
  }
  std::optional<QueueMessage> receive() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    QueueMessage m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::deque<QueueMessage> q_;
};

void run_on_loop(asio::awaitable<void> task) {
  asio::io_context loop(1);
  asio::co_spawn(loop, std::move(task), asio::detached);
  loop.run();
}

asio::awaitable<void> zolk_produce(const zolk::queue::Queue& q, std::vector<QueueMessage>* msgs, int from, int to) {
  auto producer = std::move(co_await q.create_producer()).value();
  for (int i = from; i < to; ++i) (void)co_await producer->send(std::move((*msgs)[i]));
}

asio::awaitable<void> zolk_consume(const zolk::queue::Queue& q, int id, std::atomic<int>* received) {
  auto consumer = std::move(co_await q.create_consumer("consumer-" + std::to_string(id))).value();
  while (received->load(std::memory_order_relaxed) < kMessages) {
    // The message stays in the result that carries it, as the peer's stays in its optional.
    zolk::Result<std::optional<QueueMessage>> got = co_await consumer->receive();
    std::optional<QueueMessage>& m = got.value();
    if (!m) {
      std::this_thread::yield();
      continue;
    }
    (void)co_await consumer->ack(m->id);
    received->fetch_add(1, std::memory_order_relaxed);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double zolk_single(std::vector<QueueMessage> msgs) {
  zolk::queue::backends::MemoryQueue q("bench");
  std::atomic<int> received{0};
  auto start = Clock::now();
  run_on_loop(zolk_produce(q, &msgs, 0, kMessages));
  run_on_loop(zolk_consume(q, 0, &received));
  return seconds_since(start);
}

double peer_single(std::vector<QueueMessage> msgs) {
  PlainQueue q;
  auto start = Clock::now();
  for (QueueMessage& m : msgs) q.send(std::move(m));
  for (int got = 0; got < kMessages;)
    if (q.receive()) ++got;
  return seconds_since(start);
}

double zolk_threads(std::vector<QueueMessage> msgs) {
  zolk::queue::backends::MemoryQueue q("bench");
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  constexpr int share = kMessages / kThreadsPerSide;
  for (int t = 0; t < kThreadsPerSide; ++t) {
    threads.emplace_back([&, t] { run_on_loop(zolk_produce(q, &msgs, t * share, (t + 1) * share)); });
    threads.emplace_back([&, t] { run_on_loop(zolk_consume(q, t, &received)); });
  }
  for (std::thread& t : threads) t.join();
  return seconds_since(start);
}

double peer_threads(std::vector<QueueMessage> msgs) {
  PlainQueue q;
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  constexpr int share = kMessages / kThreadsPerSide;
  for (int t = 0; t < kThreadsPerSide; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * share; i < (t + 1) * share; ++i) q.send(std::move(msgs[i]));
    });
    threads.emplace_back([&] {
      while (received.load(std::memory_order_relaxed) < kMessages) {
        if (q.receive()) received.fetch_add(1, std::memory_order_relaxed);
        else std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* what, double (*zolk_run)(std::vector<QueueMessage>),
             double (*peer_run)(std::vector<QueueMessage>), const std::vector<QueueMessage>& msgs) {
  std::vector<double> z, p;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      z.push_back(zolk_run(msgs));
      p.push_back(peer_run(msgs));
    } else {
      p.push_back(peer_run(msgs));
      z.push_back(zolk_run(msgs));
    }
  }
  std::printf("%s, %d messages: zolk %.1f ms, std::mutex + std::deque %.1f ms, median ratio zolk/peer = %.2fx\n",
              what, kMessages, median(z) * 1e3, median(p) * 1e3, median(z) / median(p));
}

}  // namespace

// `bench_queue single` or `bench_queue threads` runs one of the two comparisons.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  const std::vector<QueueMessage> msgs = make_messages();
  if (only != "threads") compare("one thread: send all, then receive (+ack) all", &zolk_single, &peer_single, msgs);
  if (only != "single") compare("4 producers + 4 consumers", &zolk_threads, &peer_threads, msgs);
}

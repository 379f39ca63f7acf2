// Sixteen threads on the same keys of one in-process cache: writes are never lost to another
// thread's expiry handling, values are never torn, and the counts add up. Eight threads filling
// fresh caches while their tables grow. Then the same on the cache manager, inline and awaited
// calls mixed, with events announced and receivers joining. All run under ThreadSanitizer too
// (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/backends/memory.h"
#include "cache/manager.h"
#include "platform/log_facade.h"
#include "run_task.h"
#include "support.h"

namespace zolk::cache::backends {
namespace {

constexpr int kThreads = 16;
constexpr int kSharedKeys = 8;
// Rounds per thread: a fixed amount of work, so the checks mean the same on a loaded machine
// and under ThreadSanitizer.
constexpr int kRounds = test::kUnderThreadSanitizer ? 300 : 10000;

// Every value written names its writer and carries a body long enough to be torn if two
// writes ever interleaved: "t<thread>:<n>:" followed by n % 64 copies of one letter.
std::string value_for(int thread, uint64_t n) {
  std::string v = "t" + std::to_string(thread) + ":" + std::to_string(n) + ":";
  v.append(n % 64, char('a' + n % 26));
  return v;
}

bool well_formed(const std::string& v) {
  size_t colon = v.find(':', 1);
  if (v.empty() || v[0] != 't' || colon == std::string::npos) return false;
  size_t second = v.find(':', colon + 1);
  if (second == std::string::npos) return false;
  uint64_t n = std::stoull(v.substr(colon + 1, second - colon - 1));
  return v.size() - second - 1 == n % 64 && v.find_first_not_of(char('a' + n % 26), second + 1) == std::string::npos;
}

TEST(MemoryCacheStressTest, SixteenThreadsLoseNoWriteAndCountEveryGet) {
  MemoryCache cache;
  std::atomic<uint64_t> gets{0}, hits_seen{0}, lost{0}, torn{0};

  auto worker = [&](int id) {
    std::mt19937_64 rng(uint64_t(id) * 7919);
    const std::string own = "own-" + std::to_string(id);
    std::string out;
    uint64_t n = 0, my_gets = 0, my_hits = 0;
    for (int round = 0; round < kRounds; ++round) {
      // The thread's own key: an expired write, then a live one. Other threads sweep expired
      // entries all the time; a sweep that removed the live write would be a lost write.
      cache.set_now(own, value_for(id, ++n), 0);
      const std::string live = value_for(id, ++n);
      cache.set_now(own, live, std::nullopt);
      ++my_gets;
      if (!cache.get_now(own, out) || out != live) lost.fetch_add(1);
      else ++my_hits;

      const std::string shared = "shared-" + std::to_string(rng() % kSharedKeys);
      switch (rng() % 6) {
        case 0: cache.set_now(shared, value_for(id, ++n), std::nullopt); break;
        case 1: cache.set_now(shared, value_for(id, ++n), 0); break;
        case 2: cache.delete_now(shared); break;
        case 3: cache.exists_now(shared); break;
        case 4: cache.cleanup_expired_now(); break;
        default:
          ++my_gets;
          if (cache.get_now(shared, out)) {
            ++my_hits;
            if (!well_formed(out)) torn.fetch_add(1);
          }
      }
    }
    gets.fetch_add(my_gets);
    hits_seen.fetch_add(my_hits);
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(lost.load(), 0u);
  EXPECT_EQ(torn.load(), 0u);
  CacheStats s = cache.stats_now();
  EXPECT_EQ(s.hits + s.misses, gets.load());
  EXPECT_EQ(s.hits, hits_seen.load());
  EXPECT_GE(gets.load(), uint64_t(kThreads) * kRounds);  // at least every thread's own-key read
  // Every own key holds its thread's last live write.
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(cache.exists_now("own-" + std::to_string(i)));
}

// Lets a fixed number of threads through together, once the last of them has run `between`
// alone. They spin (yielding) instead of sleeping: waking eight sleeping threads costs about a
// millisecond on a virtual machine, far more than the round's work.
class SpinRounds {
 public:
  explicit SpinRounds(int threads) : threads_(threads) {}

  template <class F>
  void arrive_and_wait(F between) {
    const uint64_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      arrived_.store(0, std::memory_order_relaxed);
      between();
      round_.store(round + 1, std::memory_order_release);
      return;
    }
    while (round_.load(std::memory_order_acquire) == round) std::this_thread::yield();
  }

 private:
  const int threads_;
  std::atomic<int> arrived_{0};
  std::atomic<uint64_t> round_{0};
};

// Many fresh caches, each filled by eight threads released together, so that every table grows
// from nothing while all eight write to it. The hash table the cache first stood on let a
// writer work beside a growth it had not seen, and crashed here (issue 45).
TEST(MemoryCacheGrowthTest, EightThreadsFillFreshCachesAsTheyGrow) {
  // 10,000 caches: the old table crashed in 20 runs of 20.
  constexpr int kWriters = 8, kKeysEach = 32;
  const int caches = test::kUnderThreadSanitizer ? 500 : 10000;
  auto key_of = [](int writer, int i) { return std::to_string(writer) + "-" + std::to_string(i); };

  std::unique_ptr<MemoryCache> cache;
  int made = 0;
  uint64_t lost = 0, miscounted = 0;
  // Runs alone between two rounds: checks every key of the cache just filled, then makes the
  // next one (none once all are made, which ends the writers).
  auto check_and_renew = [&] {
    if (cache) {
      std::string out;
      for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeysEach; ++i) lost += cache->get_now(key_of(w, i), out) && out == key_of(w, i) ? 0 : 1;
      miscounted += cache->keys_now().size() == size_t(kWriters) * kKeysEach ? 0 : 1;
    }
    cache = made++ < caches ? std::make_unique<MemoryCache>() : nullptr;
  };
  SpinRounds rounds(kWriters);
  std::atomic<uint64_t> misread{0};

  auto writer = [&](int id) {
    std::string out;
    for (rounds.arrive_and_wait(check_and_renew); cache; rounds.arrive_and_wait(check_and_renew)) {
      for (int i = 0; i < kKeysEach; ++i) {
        const std::string key = key_of(id, i);
        cache->set_now(key, key, std::nullopt);
        if (!cache->get_now(key, out) || out != key) misread.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) threads.emplace_back(writer, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(made, caches + 1);
  EXPECT_EQ(misread.load(), 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(miscounted, 0u);
}

}  // namespace
}  // namespace zolk::cache::backends

namespace zolk::cache {
namespace {

void count_line(platform::LogLevel, std::string_view, std::string_view) {
  static std::atomic<uint64_t> lines{0};
  lines.fetch_add(1, std::memory_order_relaxed);
}

TEST(CacheManagerStressTest, SixteenThreadsMixInlineAndAwaitedCallsAndEvents) {
  constexpr int kThreads = 16, kRounds = 300;
  CacheManager manager = CacheManager::in_memory();
  platform::set_log_sink(&count_line);
  std::atomic<uint64_t> wrong{0}, events{0};

  auto worker = [&](int id) {
    std::mt19937_64 rng(uint64_t(id) * 104729);
    const std::string own = "own-" + std::to_string(id);
    auto receiver = manager.subscribe();
    std::string buffer;
    for (int i = 0; i < kRounds; ++i) {
      const std::string value = std::to_string(id) + ":" + std::to_string(i);
      // The thread's own key, written and read back both ways.
      Status stored = i % 2 ? manager.set_now(own, value, std::nullopt)
                            : test::run(manager.set(own, value, std::nullopt));
      if (!stored.ok()) wrong.fetch_add(1);
      auto got = manager.get_now(own, buffer);
      if (!got.ok() || !*got || **got != value) wrong.fetch_add(1);

      const std::string shared = "shared-" + std::to_string(rng() % 8);
      switch (rng() % 5) {
        case 0: (void)test::run(manager.set(shared, "v", 1)); break;
        case 1: (void)manager.delete_now(shared); break;
        case 2: (void)test::run(manager.get(shared)); break;
        case 3: (void)manager.cleanup_expired_now(); break;
        default: (void)manager.stats_now();
      }
      while (receiver.try_receive()) events.fetch_add(1, std::memory_order_relaxed);
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  platform::set_log_sink(nullptr);

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(events.load(), 0u);
  for (int i = 0; i < kThreads; ++i) {
    std::string buffer;
    auto got = manager.get_now("own-" + std::to_string(i), buffer);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(**got, std::to_string(i) + ":" + std::to_string(kRounds - 1));
  }
}

}  // namespace
}  // namespace zolk::cache

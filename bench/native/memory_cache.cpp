// The in-process cache's inline operations from native threads: get and set over 1,000 present
// keys of one shared cache on 1 and 8 threads, and one thread filling a fresh cache with a
// million keys and reading each back. items_per_second is operations per CPU-second, summed
// over the threads (Google Benchmark adds up the threads' CPU time), so a loaded machine
// moves it less than a wall-clock rate.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_memory_cache && build/bench/bench_memory_cache
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cache/backends/memory.h"

namespace {

using zolk::cache::backends::MemoryCache;

constexpr int kSharedKeys = 1000;
constexpr int kFillKeys = 1'000'000;
const std::string kValue(40, 'v');

// Keys shaped as bench/cache.py's: "key:" and seven digits.
std::vector<std::string> make_keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  char buf[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "key:%07d", i);
    keys.emplace_back(buf);
  }
  return keys;
}

const std::vector<std::string>& shared_keys() {
  static const std::vector<std::string> keys = make_keys(kSharedKeys);
  return keys;
}

MemoryCache& shared_cache() {
  static MemoryCache* cache = [] {
    auto* c = new MemoryCache();
    for (const std::string& k : shared_keys()) c->set_now(k, kValue, std::nullopt);
    return c;
  }();
  return *cache;
}

// Each thread walks the keys from its own starting point, so that the threads are not all on
// one key at once.
size_t start_of(const benchmark::State& state) { return size_t(state.thread_index()) * 131 % kSharedKeys; }

void BM_Get(benchmark::State& state) {
  MemoryCache& cache = shared_cache();
  const auto& keys = shared_keys();
  std::string out;
  size_t i = start_of(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get_now(keys[i], out));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& state) {
  MemoryCache& cache = shared_cache();
  const auto& keys = shared_keys();
  size_t i = start_of(state);
  for (auto _ : state) {
    cache.set_now(keys[i], kValue, std::nullopt);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// One iteration: a fresh cache takes a million keys, then each is read back.
void BM_FillAndReadMillion(benchmark::State& state) {
  const std::vector<std::string> keys = make_keys(kFillKeys);
  std::string out;
  for (auto _ : state) {
    auto cache = std::make_unique<MemoryCache>();
    for (const std::string& k : keys) cache->set_now(k, kValue, std::nullopt);
    for (const std::string& k : keys) benchmark::DoNotOptimize(cache->get_now(k, out));
    state.PauseTiming();  // freeing the million entries is not what is measured
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFillKeys);
}

BENCHMARK(BM_Get)->Threads(1)->Threads(8);
BENCHMARK(BM_Set)->Threads(1)->Threads(8);
BENCHMARK(BM_FillAndReadMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

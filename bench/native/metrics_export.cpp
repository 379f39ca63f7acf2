// Exporting a registry of 1,000 histograms as text, by samples per histogram: the export
// sorts each window, so time should grow as samples × log(samples) plus a fixed cost per
// metric for its lines.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_metrics_export && build/bench/bench_metrics_export
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "observability/metrics.h"

namespace {

constexpr int kHistograms = 1000;

zolk::observability::MetricsRegistry make_registry(int samples_per_histogram) {
  zolk::observability::MetricsRegistry registry;
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> latency(3.0, 1.0);
  for (int i = 0; i < kHistograms; ++i) {
    auto metric = registry.register_metric(
        zolk::observability::MetricConfig{"request_latency_" + std::to_string(i), "Request latency in milliseconds",
                           zolk::observability::MetricType::Histogram});
    for (int s = 0; s < samples_per_histogram; ++s) (void)metric.value()->record(latency(rng), {}, 1);
  }
  return registry;
}

void BM_ExportHistograms(benchmark::State& state) {
  const int samples = int(state.range(0));
  zolk::observability::MetricsRegistry registry = make_registry(samples);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.export_prometheus();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["samples_total"] = double(samples) * kHistograms;
  state.counters["ns_per_sample"] = benchmark::Counter(
      double(samples) * kHistograms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["text_bytes"] = double(bytes);
}
BENCHMARK(BM_ExportHistograms)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

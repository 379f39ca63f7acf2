// The observability records Python builds and reads: the tracing and metrics settings, a
// record of exported figures, and the module record bundling settings with an optional
// tracer and registry. Nothing in the library reads the settings but their own getters.
// Covered by tests/python/test_observability.py and tests/native/observability/settings_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "observability/metrics.h"
#include "observability/tracer.h"

namespace zolk::observability {

struct ObservabilityConfig {
  bool tracing_enabled = true;
  bool metrics_enabled = true;
  double tracing_sampling_rate = 0.1;
  std::string tracing_sampling_strategy = "rate";
  uint64_t metrics_window_size_secs = 300;
  uint64_t metrics_bucket_size_secs = 10;

  // Stores a rate within [0, 1]; anything else, NaN included, is refused (false) and the
  // stored rate stays.
  bool set_tracing_sampling_rate(double rate);

  // ZOLKObservabilityConfig { tracing_enabled: true, ..., metrics_bucket_size_secs: 10 }
  std::string text() const;
};

struct ObservabilityData {
  std::string metrics;
  size_t active_traces = 0;
  size_t active_spans = 0;
};

struct ObservabilityModule {
  ObservabilityConfig config;
  std::optional<Tracer> tracer;              // a handle: shares the tracer's state
  std::optional<MetricsRegistry> registry;   // a handle: shares the registry's map

  // "ObservabilityModule with config: " and the settings' text.
  std::string describe() const;
};

}  // namespace zolk::observability

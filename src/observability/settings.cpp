// The observability settings' check and text form.
#include "observability/settings.h"

#include "platform/float_text.h"

namespace zolk::observability {

bool ObservabilityConfig::set_tracing_sampling_rate(double rate) {
  // Written so that a NaN, which fails every comparison, is refused too.
  if (!(rate >= 0.0 && rate <= 1.0)) return false;
  tracing_sampling_rate = rate;
  return true;
}

std::string ObservabilityConfig::text() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("ZOLKObservabilityConfig { tracing_enabled: ") + flag(tracing_enabled) +
         ", metrics_enabled: " + flag(metrics_enabled) +
         ", tracing_sampling_rate: " + platform::debug_float(tracing_sampling_rate) +
         ", tracing_sampling_strategy: " + debug_quote(tracing_sampling_strategy) +
         ", metrics_window_size_secs: " + std::to_string(metrics_window_size_secs) +
         ", metrics_bucket_size_secs: " + std::to_string(metrics_bucket_size_secs) + " }";
}

std::string ObservabilityModule::describe() const {
  return "ObservabilityModule with config: " + config.text();
}

}  // namespace zolk::observability

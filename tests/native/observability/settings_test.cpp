// The settings' text form, which only the module record shows (Python cannot make one).
#include <gtest/gtest.h>

#include <limits>

#include "observability/settings.h"

namespace zolk::observability {
namespace {

// The default module's description wraps the settings' text form, which shows the defaults:
// tracing and metrics on, rate 0.1 with the "rate" strategy, a 300 s window and 10 s buckets.
TEST(ObservabilitySettings, ModuleRecordDescribesItsSettings) {
  ObservabilityModule module;
  EXPECT_EQ(module.describe(),
            "ObservabilityModule with config: ZOLKObservabilityConfig { tracing_enabled: true, metrics_enabled: "
            "true, tracing_sampling_rate: 0.1, tracing_sampling_strategy: \"rate\", metrics_window_size_secs: 300, "
            "metrics_bucket_size_secs: 10 }");

  ObservabilityConfig c;
  c.tracing_enabled = false;
  // The quotes and the newline in the strategy come out escaped inside its quoted value, as \" and
  // \n, so the text form stays on one line.
  c.tracing_sampling_strategy = "say \"hi\"\n";
  c.metrics_window_size_secs = 0;
  // Whole rates keep a decimal point ("1.0", "0.0"). 0.0001 prints plainly, but 0.00001 switches
  // to an exponent ("1e-5"). A NaN prints as "NaN".
  const std::pair<double, const char*> rates[] = {
      {1.0, "1.0"}, {0.0, "0.0"}, {0.00001, "1e-5"}, {0.0001, "0.0001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}};  // only native code can store a NaN
  for (auto [rate, text] : rates) {
    c.tracing_sampling_rate = rate;
    EXPECT_EQ(c.text(), std::string("ZOLKObservabilityConfig { tracing_enabled: false, metrics_enabled: true, "
                                    "tracing_sampling_rate: ") +
                            text +
                            ", tracing_sampling_strategy: \"say \\\"hi\\\"\\n\", metrics_window_size_secs: 0, "
                            "metrics_bucket_size_secs: 10 }");
  }
}

// Values below 0 or above 1, NaN and infinity are all refused, and each leaves the default 0.1 in
// place. 1.0, the upper edge, is accepted.
TEST(ObservabilitySettings, RateSetterRefusesNaNAndOutOfRange) {
  ObservabilityConfig c;
  for (double bad : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(c.set_tracing_sampling_rate(bad));
    EXPECT_EQ(c.tracing_sampling_rate, 0.1);
  }
  EXPECT_TRUE(c.set_tracing_sampling_rate(1.0));
  EXPECT_EQ(c.tracing_sampling_rate, 1.0);
}

}  // namespace
}  // namespace zolk::observability

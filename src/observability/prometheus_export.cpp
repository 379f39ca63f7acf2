// The Prometheus-style text of a registry: per metric a help line, a type line, its value
// lines and an empty line, in the map's order. Numbers use the shortest round-trip digits
// without exponent (platform/float_text.h), so the text parses back to the same values.
#include <charconv>

#include "observability/metrics.h"
#include "platform/float_text.h"

namespace zolk::observability {
namespace {

void append_count(std::string& out, std::string_view name, std::string_view suffix, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out += name;
  out += suffix;
  out += ' ';
  out.append(buf, size_t(r.ptr - buf));
  out += '\n';
}

void append_float(std::string& out, std::string_view name, std::string_view suffix, double v) {
  out += name;
  out += suffix;
  out += ' ';
  platform::append_plain_decimal(out, v);
  out += '\n';
}

void append_metric(std::string& out, const std::string& name, const Metric& metric) {
  const MetricConfig& config = metric.config();
  out += "# HELP ";
  out += name;
  out += ' ';
  out += config.help;  // as stored: the help text is the registrant's, not outside input
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += metric_type_word(config.type);
  out += '\n';
  if (config.type == MetricType::Counter) {
    append_count(out, name, "", metric.total("total count"));
    out += '\n';
    return;
  }
  SlidingWindowStats s = metric.stats("sliding window stats");
  switch (config.type) {
    case MetricType::Counter:
      break;
    case MetricType::Gauge:
    case MetricType::Summary:
      append_float(out, name, "", s.mean);
      break;
    case MetricType::Histogram:
      append_count(out, name, "_count", s.count);
      append_float(out, name, "_sum", s.sum);
      append_float(out, name, "_min", s.min);
      append_float(out, name, "_max", s.max);
      append_float(out, name, "_avg", s.mean);
      append_float(out, name, "_p50", s.p50);
      append_float(out, name, "_p90", s.p90);
      append_float(out, name, "_p95", s.p95);
      append_float(out, name, "_p99", s.p99);
      break;
  }
  out += '\n';
}

}  // namespace

std::string MetricsRegistry::export_prometheus() const {
  auto map = metrics_->read_safe("metrics registry for export");
  if (!map) return "# Error: Failed to acquire metrics registry lock";
  std::string out;
  for (const auto& [name, metric] : *map) append_metric(out, name, *metric);
  return out;
}

}  // namespace zolk::observability

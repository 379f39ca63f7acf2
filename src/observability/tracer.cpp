// Sampling, span lifecycle and export of the tracer; the per-thread context is in
// tracing_context.cpp. Lock order: only start_span_from_context holds two locks (the trace
// store for reading, then the active spans inside it); every other operation releases a
// lock before taking the next, so no two locks are ever taken in opposite orders.
#include <cmath>
#include <sstream>
#include <thread>

#include "observability/tracer.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace zolk::observability {
namespace {

constexpr std::string_view kKindTexts[] = {"Server", "Client", "Producer", "Consumer", "Internal"};

// Fixed for a thread and different between threads: the hash input of Hash sampling.
const std::string& thread_id_text() {
  thread_local const std::string text = [] {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }();
  return text;
}

}  // namespace

std::string_view span_kind_text(SpanKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

SpanKind span_kind_from_text(std::string_view text) {
  for (size_t i = 0; i < 4; ++i)
    if (text == kKindTexts[i]) return static_cast<SpanKind>(i);
  return SpanKind::Internal;
}

SpanStatus SpanStatus::from_text(std::string_view text) {
  if (text == "Ok") return ok();
  if (text == "Error") return error("Python error");
  return unset();
}

std::string SpanStatus::text() const {
  switch (code_) {
    case Code::Ok: return "Ok";
    case Code::Error: return "Error(" + debug_quote(message_) + ")";
    case Code::Unset: break;
  }
  return "Unset";
}

Span Span::start(std::string trace_id, std::optional<std::string> parent, std::string name, SpanKind kind) {
  Span s;
  s.trace_id = std::move(trace_id);
  s.span_id = platform::uuid_v4();
  s.parent_span_id = std::move(parent);
  s.name = std::move(name);
  s.kind = kind;
  s.start_time = platform::unix_micros();
  return s;
}

Tracer::Tracer(double sampling_rate, SamplingStrategy strategy, std::shared_ptr<TracerState> state)
    : rate_(sampling_rate < 0.0 ? 0.0 : sampling_rate > 1.0 ? 1.0 : sampling_rate),
      strategy_(strategy),
      state_(state ? std::move(state) : std::make_shared<TracerState>()) {}

bool Tracer::should_sample() {
  if (rate_ >= 1.0) return true;
  if (rate_ <= 0.0) return false;
  switch (strategy_) {
    case SamplingStrategy::Random:
      return platform::random_unit() < rate_;
    case SamplingStrategy::Hash: {
      uint64_t h = 0;
      for (unsigned char b : thread_id_text()) h = h * 31 + b;
      uint64_t x = (platform::unix_nanos() + h) * 0x517cc1b727220a95ull;
      return rate_ > double(x) * 0x1.0p-64;
    }
    case SamplingStrategy::Adaptive:
      return sample_adaptive();
  }
  return false;
}

bool Tracer::sample_adaptive() {
  uint64_t active = 0;
  if (auto spans = state_->active_spans.read_safe("active spans for sampling")) active = spans->size();
  double u;
  double average;
  {
    auto window = state_->adaptive_window.write_safe("adaptive window for sampling");
    if (!window) return false;
    window->push_back(active);
    if (window->size() > kWindowCapacity) window->pop_front();
    double sum = 0;
    for (uint64_t n : *window) sum += double(n);
    average = sum / double(window->size());
    u = platform::random_unit();
  }
  // The 100 is a fixed scale of the load, not the window's capacity.
  double p = rate_ * ((100.0 - average) / 100.0 + 1.0);
  if (!std::isnan(p)) p = std::min(std::max(p, 0.01), 1.0);
  return u < p;
}

std::optional<std::string> Tracer::start_trace(std::string_view name) {
  if (!should_sample()) return std::nullopt;
  std::string trace_id = platform::uuid_v4();
  Span root = Span::start(trace_id, std::nullopt, std::string(name), SpanKind::Server);
  std::string root_id = root.span_id;
  {
    auto active = state_->active_spans.write_safe("active spans for new trace");
    if (!active) return std::nullopt;
    active->emplace(root_id, std::move(root));
  }
  {
    auto traces = state_->traces.write_safe("spans for new trace");
    if (!traces) return std::nullopt;
    traces->emplace(trace_id, std::vector<Span>{});
  }
  observability::tracing_context::set_current(TracingContext{trace_id, std::move(root_id), {}});
  return trace_id;
}

std::optional<std::string> Tracer::start_span_from_context(std::string_view name, SpanKind kind) {
  std::optional<TracingContext> current = observability::tracing_context::get_current();
  if (!current || !current->trace_id) return std::nullopt;
  const std::string& trace_id = *current->trace_id;

  auto traces = state_->traces.read_safe("spans for span check");
  if (!traces || !traces->contains(trace_id)) return std::nullopt;
  Span span = Span::start(trace_id, current->span_id, std::string(name), kind);
  std::string span_id = span.span_id;
  {
    auto active = state_->active_spans.write_safe("active spans for new span");
    if (!active) return std::nullopt;
    active->emplace(span_id, std::move(span));
  }
  // Read again: the context is per thread, so only this call could have changed it, but
  // the child carries over whatever baggage it holds now.
  if (std::optional<TracingContext> now = observability::tracing_context::get_current())
    observability::tracing_context::set_current(now->new_child(span_id));
  else
    observability::tracing_context::set_current(TracingContext{trace_id, span_id, {}});
  return span_id;
}

Status Tracer::end_span(std::string_view span_id, SpanStatus status) {
  Span span;
  {
    auto active = state_->active_spans.write_safe("active spans for end span");
    if (!active) return Error::from_lock(active.error());
    auto it = active->find(std::string(span_id));
    if (it == active->end()) return {};
    span = std::move(it->second);
    active->erase(it);
  }
  span.end_time = platform::unix_micros();
  span.status = std::move(status);
  std::string trace_id = span.trace_id;
  std::optional<std::string> parent = span.parent_span_id;
  {
    auto traces = state_->traces.write_safe("spans for end span");
    if (!traces) return Error::from_lock(traces.error());
    auto it = traces->find(trace_id);
    if (it != traces->end()) it->second.push_back(std::move(span));
  }
  if (!parent) {
    observability::tracing_context::set_current(TracingContext{});
    return {};
  }
  bool parent_active;
  {
    auto active = state_->active_spans.read_safe("active spans for parent check");
    if (!active) return Error::from_lock(active.error());
    parent_active = active->contains(*parent);
  }
  if (parent_active) observability::tracing_context::set_current(TracingContext{std::move(trace_id), std::move(parent), {}});
  return {};
}

Status Tracer::span_set_attribute(std::string_view span_id, std::string key, std::string value) {
  auto active = state_->active_spans.write_safe("active spans for span_mut");
  if (!active) return Error::from_lock(active.error());
  auto it = active->find(std::string(span_id));
  if (it == active->end()) return Error::other("Span not found");
  it->second.attributes.insert_or_assign(std::move(key), std::move(value));
  return {};
}

Status Tracer::span_add_event(std::string_view span_id, std::string name, Attributes attributes) {
  auto active = state_->active_spans.write_safe("active spans for span_mut");
  if (!active) return Error::from_lock(active.error());
  auto it = active->find(std::string(span_id));
  if (it == active->end()) return Error::other("Span not found");
  it->second.events.push_back(SpanEvent{std::move(name), std::move(attributes), platform::unix_micros()});
  return {};
}

TraceStore Tracer::export_traces() const {
  auto traces = state_->traces.read_safe("spans for export");
  if (!traces) return {};
  return *traces;
}

size_t Tracer::active_trace_count() const {
  auto traces = state_->traces.read_safe("spans for count");
  return traces ? traces->size() : 0;
}

size_t Tracer::active_span_count() const {
  auto active = state_->active_spans.read_safe("active spans for count");
  return active ? active->size() : 0;
}

}  // namespace zolk::observability

// Sampling, span lifecycle and export of the tracer; the per-thread context is in
// tracing_context.cpp. Each operation takes the spans' lock once; only adaptive sampling
// takes a second lock (the window), after releasing the first.
#include <array>
#include <cmath>
#include <sstream>
#include <thread>

#include "observability/tracer.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace zolk::observability {
namespace {

// Indexed by SpanKind's value, so the order must match the enum's declaration.
constexpr std::string_view kKindTexts[] = {"Server", "Client", "Producer", "Consumer", "Internal"};

// Fixed for a thread and different between threads: the hash input of Hash sampling.
const std::string& thread_id_text() {
  // Built once per thread, on first use, from the streamed text of the thread's id.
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
  // Only the first four texts are compared, so "Internal" and every unknown text both reach the
  // fallback below and give Internal.
  for (size_t i = 0; i < 4; ++i)
    if (text == kKindTexts[i]) return static_cast<SpanKind>(i);
  return SpanKind::Internal;
}

SpanStatus SpanStatus::from_text(std::string_view text) {
  if (text == "Ok") return ok();
  // Every "Error" text gets the same fixed message.
  if (text == "Error") return error("Python error");
  return unset();
}

std::string SpanStatus::text() const {
  switch (code_) {
    case Code::Ok: return "Ok";
    // Only the error form carries its message, quoted by debug_quote.
    case Code::Error: return "Error(" + debug_quote(message_) + ")";
    case Code::Unset: break;
  }
  return "Unset";
}

namespace {

// Each character's value as a lower-case hex digit, 0xff for any other character.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = 0; c < 10; ++c) t['0' + c] = uint8_t(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = uint8_t(10 + c);
  return t;
}();

// Where each byte's two digits stand in the 36-character text.
constexpr std::array<uint8_t, 16> kByteAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

SpanId SpanId::from_text(std::string_view text) {
  // A wrong length, or a missing dash at any of the four separator positions, gives the all-zero
  // id.
  if (text.size() != kTextSize || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return {};
  SpanId id;
  uint8_t invalid = 0;  // upper case included: no identifier is written that way
  for (size_t i = 0; i < 16; ++i) {
    uint8_t hi = kHexDigit[static_cast<unsigned char>(text[kByteAt[i]])];
    uint8_t lo = kHexDigit[static_cast<unsigned char>(text[kByteAt[i] + 1])];
    // A valid digit is at most 0x0f, while 0xff marks a bad character. OR-ing all 32 lookups
    // therefore leaves a high bit set exactly when some character is not a lower-case hex digit.
    invalid |= hi | lo;
    // With a bad character this byte is garbage, but the whole id is then discarded below.
    id.bytes[i] = static_cast<unsigned char>(hi << 4 | (lo & 0x0f));
  }
  return (invalid & 0xf0) ? SpanId{} : id;
}

std::string SpanId::text() const {
  std::string out(kTextSize, '-');
  write_text(out.data());
  return out;
}

// The span gets a fresh id and the current time as its start; end_time keeps its default until
// end_span.
Span Span::start(SpanId trace_id, std::optional<SpanId> parent, std::string_view name, SpanKind kind) {
  Span s;
  s.trace_id = trace_id;
  s.span_id = SpanId::fresh();
  s.parent_span_id = parent;
  s.name = name;
  s.kind = kind;
  s.start_time = platform::unix_micros();
  return s;
}
// The rate is clamped into [0, 1]. A NaN fails both tests and stays NaN, and then every strategy
// samples nothing. A null state makes a fresh one, while a passed state lets tracers share the
// same spans.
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
      // A polynomial hash of the thread's id text is mixed with the nanosecond clock and a fixed
      // multiplier. Scaling by 2^-64 maps the product into [0, 1) for comparison with the rate.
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
  // A spans lock that cannot be taken counts as zero active spans rather than refusing the sample.
  if (auto spans = state_->spans.read_safe("active spans for sampling")) active = spans->active.size();
  double u;
  double average;
  {
    auto window = state_->adaptive_window.write_safe("adaptive window for sampling");
    if (!window) return false;
    window->push_back(active);
    // Keeps at most kWindowCapacity recent counts, dropping the oldest.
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

std::optional<SpanId> Tracer::start_trace(std::string_view name) {
  // An unsampled call makes no span and leaves the thread's context as it was.
  if (!should_sample()) return std::nullopt;
  SpanId trace_id = SpanId::fresh();
  Span root = Span::start(trace_id, std::nullopt, name, SpanKind::Server);
  SpanId root_id = root.span_id;
  {
    auto spans = state_->spans.write_safe("active spans for new trace");
    if (!spans) return std::nullopt;
    spans->active.emplace(root_id, std::move(root));
    // The trace's entry starts empty; end_span appends ended spans to it.
    spans->traces.emplace(trace_id, std::vector<Span>{});
  }
  // Set only after the lock succeeds and is released, so a failed lock leaves the context
  // untouched; the new context has no baggage.
  tracing_context::set_current(TracingContext{trace_id, root_id, {}});
  return trace_id;
}

std::optional<SpanId> Tracer::start_span_from_context(std::string_view name, SpanKind kind) {
  const std::optional<TracingContext>& current = tracing_context::current();
  // Requires a current context with a trace id, and, checked below under the lock, that trace's
  // entry in the store.
  if (!current || !current->trace_id) return std::nullopt;
  const SpanId trace_id = *current->trace_id;
  Span span = Span::start(trace_id, current->span_id, name, kind);
  const SpanId span_id = span.span_id;
  {
    auto spans = state_->spans.write_safe("active spans for new span");
    if (!spans || !spans->traces.contains(trace_id)) return std::nullopt;
    spans->active.emplace(span_id, std::move(span));
  }
  // The child carries over whatever baggage the context holds.
  tracing_context::move_to_span(trace_id, span_id);
  return span_id;
}

Status Tracer::end_span(SpanId span_id, SpanStatus status) {
  SpanId trace_id;
  std::optional<SpanId> parent;
  bool parent_active = false;
  {
    auto spans = state_->spans.write_safe("active spans for end span");
    if (!spans) return Error::from_lock(spans.error());
    auto it = spans->active.find(span_id);
    // An unknown or already ended span id is not an error: nothing changes and the call succeeds.
    if (it == spans->active.end()) return {};
    Span& span = it->second;
    span.end_time = platform::unix_micros();
    span.status = std::move(status);
    trace_id = span.trace_id;
    parent = span.parent_span_id;
    auto trace = spans->traces.find(trace_id);
    // A span whose trace has no entry is dropped when it leaves the active map.
    if (trace != spans->traces.end()) trace->second.push_back(std::move(span));
    spans->active.erase(it);
    parent_active = parent && spans->active.contains(*parent);
  }
  if (!parent) {
    // Ending a root span clears the thread's context.
    tracing_context::set_current(TracingContext{});
    return {};
  }
  // A child whose parent is still active makes the parent current again, without baggage.
  if (parent_active) tracing_context::set_current(TracingContext{trace_id, *parent, {}});
  return {};
}

Status Tracer::span_set_attribute(SpanId span_id, std::string key, std::string value) {
  auto spans = state_->spans.write_safe("active spans for span_mut");
  if (!spans) return Error::from_lock(spans.error());
  auto it = spans->active.find(span_id);
  // Unlike end_span, a span that is not active is an error here.
  if (it == spans->active.end()) return Error::other("Span not found");
  // An existing key is overwritten.
  it->second.attributes.insert_or_assign(std::move(key), std::move(value));
  return {};
}

Status Tracer::span_add_event(SpanId span_id, std::string name, Attributes attributes) {
  auto spans = state_->spans.write_safe("active spans for span_mut");
  if (!spans) return Error::from_lock(spans.error());
  auto it = spans->active.find(span_id);
  if (it == spans->active.end()) return Error::other("Span not found");
  it->second.events.push_back(SpanEvent{std::move(name), std::move(attributes), platform::unix_micros()});
  return {};
}

TraceStore Tracer::export_traces() const {
  auto spans = state_->spans.read_safe("spans for export");
  if (!spans) return {};
  // Returns a copy of every trace's ended spans, taken under the read lock.
  return spans->traces;
}

size_t Tracer::active_trace_count() const {
  auto spans = state_->spans.read_safe("spans for count");
  // Counts entries of the trace store rather than live spans: end_span never removes a trace's
  // entry, so a trace still counts after its spans end.
  return spans ? spans->traces.size() : 0;
}

size_t Tracer::active_span_count() const {
  auto spans = state_->spans.read_safe("active spans for count");
  return spans ? spans->active.size() : 0;
}

}  // namespace zolk::observability

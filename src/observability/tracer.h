// The tracer: sampled traces made of spans, a per-thread current tracing context that lets
// a new span find its trace and parent, and the copy of all ended spans for export.
//
// A Tracer is a handle: copies share its trace store, active spans and adaptive window,
// each behind its own guarded lock. The per-thread context is shared by every tracer used
// on a thread and is touched by nothing but the tracer.
// Covered by tests/native/observability/tracer_test.cpp and tests/python/test_tracer.py.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/lock.h"

namespace zolk::observability {

enum class SpanKind : uint8_t { Server, Client, Producer, Consumer, Internal };

// "Server", "Client", ...
std::string_view span_kind_text(SpanKind kind);
// The four names select their kind (exact case); any other text is Internal.
SpanKind span_kind_from_text(std::string_view text);

class SpanStatus {
 public:
  enum class Code : uint8_t { Ok, Error, Unset };
  static SpanStatus ok() { return {Code::Ok, {}}; }
  static SpanStatus error(std::string message) { return {Code::Error, std::move(message)}; }
  static SpanStatus unset() { return {Code::Unset, {}}; }
  // "Ok" is Ok; "Error" is an error with the text "Python error"; anything else is Unset.
  static SpanStatus from_text(std::string_view text);

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // "Ok", "Unset", or Error("message") with the message debug-quoted.
  std::string text() const;

 private:
  SpanStatus(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_;
  std::string message_;
};

using Attributes = std::map<std::string, std::string>;

struct SpanEvent {
  std::string name;
  Attributes attributes;
  uint64_t timestamp = 0;  // microseconds since the Unix epoch
};

struct Span {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t start_time = 0;  // microseconds since the Unix epoch
  std::optional<uint64_t> end_time;
  Attributes attributes;
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::unset();

  // A fresh span id, the start time now, no attributes, no events, status Unset.
  static Span start(std::string trace_id, std::optional<std::string> parent, std::string name, SpanKind kind);
};

struct TracingContext {
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  Attributes baggage;

  // The same trace and a copy of the baggage, under the given span.
  TracingContext new_child(std::string span_id) const { return {trace_id, std::move(span_id), baggage}; }
};

// The calling thread's current context: absent until a tracer sets one.
namespace tracing_context {
void set_current(const TracingContext& context);
std::optional<TracingContext> get_current();
}  // namespace tracing_context

enum class SamplingStrategy : uint8_t { Random, Hash, Adaptive };

// Recorded traces, each with its ended spans in the order they ended.
using TraceStore = std::unordered_map<std::string, std::vector<Span>>;

// The state copies of a tracer share.
struct TracerState {
  GuardedLock<TraceStore> traces;
  GuardedLock<std::unordered_map<std::string, Span>> active_spans;
  GuardedLock<std::deque<uint64_t>> adaptive_window;  // recent active-span counts, oldest first
};

class Tracer {
 public:
  static constexpr size_t kWindowCapacity = 100;

  // The rate is clamped into [0, 1]; a NaN stays NaN and then samples nothing.
  explicit Tracer(double sampling_rate, SamplingStrategy strategy = SamplingStrategy::Random,
                  std::shared_ptr<TracerState> state = nullptr);

  double sampling_rate() const { return rate_; }
  SamplingStrategy strategy() const { return strategy_; }

  // Whether a new trace is recorded, by the strategy.
  bool should_sample();

  // A new trace with its root span (kind Server), which becomes the thread's current
  // context. Nothing when the trace is not sampled or a lock cannot be taken.
  std::optional<std::string> start_trace(std::string_view name);
  // A span under the thread's current context, which then moves to it. Nothing without a
  // current trace, when the trace is not recorded here, or when a lock cannot be taken.
  std::optional<std::string> start_span_from_context(std::string_view name, SpanKind kind);
  // Files an active span under its trace and moves the current context to its parent. An
  // unknown span is not an error; a lock that cannot be taken is.
  Status end_span(std::string_view span_id, SpanStatus status);
  Status span_set_attribute(std::string_view span_id, std::string key, std::string value);
  Status span_add_event(std::string_view span_id, std::string name, Attributes attributes);

  // A copy of the trace store (empty when its lock cannot be taken).
  TraceStore export_traces() const;
  size_t active_trace_count() const;  // recorded traces (never removed)
  size_t active_span_count() const;

 private:
  bool sample_adaptive();

  double rate_;
  SamplingStrategy strategy_;
  std::shared_ptr<TracerState> state_;
};

}  // namespace zolk::observability

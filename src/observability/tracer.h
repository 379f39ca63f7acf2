// The tracer: sampled traces made of spans, a per-thread current tracing context that lets
// a new span find its trace and parent, and the copy of all ended spans for export.
//
// A Tracer is a handle: copies share its spans (the trace store and the active spans, behind
// one guarded lock, taken once per operation) and its adaptive window. The per-thread
// context is shared by every tracer used on a thread and is touched by nothing but the
// tracer. Identifiers are version-4 UUIDs kept as their 128 bits; their text is written
// only where they leave the tracer (the Python face).
// Covered by tests/native/observability/tracer_test.cpp and tests/python/test_tracer.py.
#pragma once

#include <cstdint>
#include <cstring>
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
#include "platform/random.h"

namespace zolk::observability {

// A trace or span identifier: the 16 bytes of a version-4 UUID.
struct SpanId {
  platform::UuidBytes bytes{};  // all zero: no identifier the tracer hands out

  static SpanId fresh() { return {platform::uuid_v4_bytes()}; }
  // The identifier whose text is `text` (36 lower-case hyphenated characters); all zero,
  // matching nothing, for any other text.
  static SpanId from_text(std::string_view text);
  static constexpr size_t kTextSize = 36;
  void write_text(char* out) const { platform::write_uuid_text(bytes, out); }
  std::string text() const;
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

struct SpanIdHash {
  size_t operator()(const SpanId& id) const {
    uint64_t h;  // random bits already: any eight of them make a good hash
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return size_t(h);
  }
};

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
  SpanId trace_id;
  SpanId span_id;
  std::optional<SpanId> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t start_time = 0;  // microseconds since the Unix epoch
  std::optional<uint64_t> end_time;
  Attributes attributes;
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::unset();

  // A fresh span id, the start time now, no attributes, no events, status Unset.
  static Span start(SpanId trace_id, std::optional<SpanId> parent, std::string_view name, SpanKind kind);
};

// Identifiers by value: a context is copied without allocating unless it carries baggage.
struct TracingContext {
  std::optional<SpanId> trace_id;
  std::optional<SpanId> span_id;
  Attributes baggage;
};

// The calling thread's current context: absent until a tracer sets one.
namespace tracing_context {
void set_current(const TracingContext& context);
std::optional<TracingContext> get_current();
// The same without a copy; valid until the thread's context next changes.
const std::optional<TracingContext>& current();
// Moves the thread's context to another span, keeping its trace and baggage (the context
// must be present).
void move_to_span(SpanId trace_id, SpanId span_id);
}  // namespace tracing_context

enum class SamplingStrategy : uint8_t { Random, Hash, Adaptive };

// Recorded traces, each with its ended spans in the order they ended.
using TraceStore = std::unordered_map<SpanId, std::vector<Span>, SpanIdHash>;

// Recorded traces and the spans not yet ended, under one lock: a span moves from one to the
// other, and its parent's state is read, in one locked step.
struct TracerSpans {
  TraceStore traces;
  std::unordered_map<SpanId, Span, SpanIdHash> active;
};

// The state copies of a tracer share.
struct TracerState {
  GuardedLock<TracerSpans> spans;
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
  std::optional<SpanId> start_trace(std::string_view name);
  // A span under the thread's current context, which then moves to it. Nothing without a
  // current trace, when the trace is not recorded here, or when a lock cannot be taken.
  std::optional<SpanId> start_span_from_context(std::string_view name, SpanKind kind);
  // Files an active span under its trace and moves the current context to its parent. An
  // unknown span is not an error; a lock that cannot be taken is.
  Status end_span(SpanId span_id, SpanStatus status);
  Status span_set_attribute(SpanId span_id, std::string key, std::string value);
  Status span_add_event(SpanId span_id, std::string name, Attributes attributes);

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

// The per-thread current tracing context. One slot per thread, shared by every tracer used
// on it; it needs no lock because only its own thread reaches it.
#include "observability/tracer.h"

namespace zolk::observability::tracing_context {
namespace {

thread_local std::optional<TracingContext> t_current;

}  // namespace

void set_current(const TracingContext& context) { t_current = context; }

std::optional<TracingContext> get_current() { return t_current; }

const std::optional<TracingContext>& current() { return t_current; }

void move_to_span(SpanId trace_id, SpanId span_id) {
  t_current->trace_id = trace_id;
  t_current->span_id = span_id;
}

}  // namespace zolk::observability::tracing_context

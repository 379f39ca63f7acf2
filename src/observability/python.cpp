// The Python face of the tracer, the metrics registry and the observability records.
// Covered by tests/python/test_tracer.py, test_metrics.py and test_observability.py.
#include "observability/metrics.h"
#include "observability/settings.h"
#include "observability/tracer.h"
#include "py/bind/bind.h"

namespace zolk {
namespace py {

// Span and trace identifiers cross as their UUID text. A str that is no identifier's text
// loads as the all-zero id, which names no span, so "unknown span" stays what it was.
template <>
struct Caster<observability::SpanId> {
  static Load load(PyObject* o, observability::SpanId& out, std::string&) {
    std::string_view text;
    // Whatever load_str returns is passed on, and the id is parsed only on success, so a non-str
    // leaves out untouched.
    Load r = load_str(o, text);
    if (r == Load::Ok) out = observability::SpanId::from_text(text);
    return r;
  }
  static PyObject* cast(const observability::SpanId& id) {
    // Makes an ASCII string (maxchar 127) of the id's text length, and write_text fills its buffer
    // in place. If the allocation fails, the null result goes back to the caller with Python's
    // error set.
    PyObject* s = PyUnicode_New(observability::SpanId::kTextSize, 127);
    if (s) id.write_text(static_cast<char*>(PyUnicode_DATA(s)));
    return s;
  }
  static const char* name() { return "str"; }
};

}  // namespace py

namespace {

// A dict key set from a C string, skipping the key when the value could not be made.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its conversion already failed, so the dict is left alone and the failure
  // passes up.
  if (!value) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes its own reference, so the conversion's reference is dropped whether
  // or not the insert worked.
  Py_DECREF(value);
  return rc == 0;
}

// One exported span, keys in their fixed order; "parent_span_id" only for child spans and
// the events as their number.
PyObject* span_dict(const observability::Span& s) {
  py::Object d = py::Object::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  using IdCaster = py::Caster<observability::SpanId>;
  // The && chain stops at the first key that fails, so the later conversions never run and create
  // no objects to release. A root span has no parent, so its parent_span_id clause is true without
  // a key and the chain goes on.
  bool ok = set_item(o, "trace_id", IdCaster::cast(s.trace_id)) && set_item(o, "span_id", IdCaster::cast(s.span_id)) &&
            (!s.parent_span_id || set_item(o, "parent_span_id", IdCaster::cast(*s.parent_span_id))) &&
            set_item(o, "name", py::cast(s.name)) && set_item(o, "kind", py::cast(observability::span_kind_text(s.kind))) &&
            set_item(o, "start_time", py::cast(s.start_time)) && set_item(o, "end_time", py::cast(s.end_time)) &&
            set_item(o, "attributes", py::cast(s.attributes)) && set_item(o, "events", py::cast(s.events.size())) &&
            set_item(o, "status", py::cast(s.status.text()));
  // Ownership of the dict passes to the caller only when every key was set.
  return ok ? d.release() : nullptr;
}

// The trace store's copy as {trace id: [span dict, ...]}, built after the lock is released.
py::Object export_traces(const observability::Tracer& tracer) {
  // The store holds only ended spans, so spans still active are not in the export.
  observability::TraceStore store = tracer.export_traces();
  py::Object out = py::Object::steal(PyDict_New());
  if (!out) return out;
  for (const auto& [trace_id, spans] : store) {
    // PyList_New leaves every slot empty; the loop fills each one exactly once.
    py::Object list = py::Object::steal(PyList_New(Py_ssize_t(spans.size())));
    if (!list) return {};
    for (size_t i = 0; i < spans.size(); ++i) {
      PyObject* d = span_dict(spans[i]);
      // Any failure inside the loop returns an empty Object as the failure result.
      if (!d) return {};
      // PyList_SET_ITEM steals the dict's reference, so d needs no release here.
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), d);
    }
    py::Object key = py::Object::steal(py::Caster<observability::SpanId>::cast(trace_id));
    // PyDict_SetItem does not steal, so the dict takes its own references to key and list.
    if (!key || PyDict_SetItem(out.get(), key.get(), list.get()) < 0) return {};
  }
  return out;
}

Status end_span(observability::Tracer& t, observability::SpanId span_id, std::string_view status) {
  // "Ok" and "Error" map to those statuses, the error with a fixed message, and any other text
  // ends the span unset. An unknown span id ends nothing and the call still succeeds.
  return t.end_span(span_id, observability::SpanStatus::from_text(status));
}

// Each Python method binds to one Tracer call. Span and trace ids cross as text through the caster
// above, and the three methods that return a Status go through py::raises with their message
// prefix.
void bind_tracer(py::Registry& r) {
  r.cls<observability::Tracer>("ZOLKTracer",
                "Distributed tracer. Records sampled traces made of spans; the calling thread's "
                "current context gives a new span its trace and parent.")
      .init("ZOLKTracer(sampling_rate)", [](double rate) { return observability::Tracer(rate); })
      .method("start_trace($self, name)", [](observability::Tracer& t, std::string_view name) { return t.start_trace(name); },
              "Starts a sampled trace with its root span; returns the trace id, or None.")
      .method("start_span_from_context($self, name, kind)",
              [](observability::Tracer& t, std::string_view name, std::string_view kind) {
                // An unknown kind text becomes Internal.
                return t.start_span_from_context(name, observability::span_kind_from_text(kind));
              },
              "Starts a span under the current context; returns the span id, or None.")
      .method("end_span($self, span_id, status)", py::raises("Failed to end span: {}", &end_span),
              "Ends an active span with the status \"Ok\", \"Error\" or any other text for unset.")
      .method("span_set_attribute($self, span_id, key, value)",
              py::raises("Failed to set attribute: {}", &observability::Tracer::span_set_attribute))
      .method("span_add_event($self, span_id, name, attributes)",
              py::raises("Failed to add event: {}", &observability::Tracer::span_add_event))
      .method("export_traces($self)", &export_traces, "Every recorded trace with its ended spans.")
      .method("active_trace_count($self)", [](const observability::Tracer& t) { return t.active_trace_count(); })
      .method("active_span_count($self)", [](const observability::Tracer& t) { return t.active_span_count(); });
}

// Exposes only the registry's reading side: no method here registers a metric or records a sample.
void bind_metrics(py::Registry& r) {
  r.cls<observability::MetricsRegistry>("ZOLKMetricsRegistry",
                         "Metrics registry to manage multiple metrics. Copies share one map; the "
                         "text export has a help line, a type line and value lines per metric.")
      .init("ZOLKMetricsRegistry()", [] { return observability::MetricsRegistry(); })
      .method("get_metric_count($self)", [](const observability::MetricsRegistry& m) { return m.metric_count(); })
      .method("get_all_metric_names($self)", [](const observability::MetricsRegistry& m) { return m.metric_names(); })
      .method("get_metric_value($self, name)",
              [](const observability::MetricsRegistry& m, std::string_view name) { return m.metric_value(name); })
      .method("export_prometheus($self)", [](const observability::MetricsRegistry& m) { return m.export_prometheus(); });
  // The names list follows MetricType's declaration order.
  r.enumeration<observability::MetricType>("ZOLKMetricType", "Kinds of metric.", {"Counter", "Gauge", "Histogram", "Summary"});
  r.cls<observability::MetricConfig>("ZOLKMetricConfig", "Metric configuration.");
  r.cls<observability::MetricSample>("ZOLKMetricSample", "A single metric sample.");
  // The metric is bound as its shared handle, the same type that register_metric returns.
  r.cls<std::shared_ptr<observability::Metric>>("ZOLKMetric", "A single metric with sliding window aggregation.");
}

// Exposes the settings with a getter and a setter per field, the record of exported figures, and
// the module record.
void bind_records(py::Registry& r) {
  r.cls<observability::ObservabilityConfig>("ZOLKObservabilityConfig",
                             "Configuration for the observability module. Tracing and metrics switches, "
                             "the sampling rate and strategy, and the metrics window and bucket sizes.")
      .init("ZOLKObservabilityConfig()", [] { return observability::ObservabilityConfig(); })
      .method("get_tracing_enabled($self)", [](const observability::ObservabilityConfig& c) { return c.tracing_enabled; })
      .method("set_tracing_enabled($self, tracing_enabled)",
              [](observability::ObservabilityConfig& c, bool v) { c.tracing_enabled = v; })
      .method("get_metrics_enabled($self)", [](const observability::ObservabilityConfig& c) { return c.metrics_enabled; })
      .method("set_metrics_enabled($self, metrics_enabled)",
              [](observability::ObservabilityConfig& c, bool v) { c.metrics_enabled = v; })
      .method("get_tracing_sampling_rate($self)", [](const observability::ObservabilityConfig& c) { return c.tracing_sampling_rate; })
      .method("set_tracing_sampling_rate($self, tracing_sampling_rate)",
              [](observability::ObservabilityConfig& c, double v) -> py::Checked<void> {
                // A refused rate, NaN included, becomes a Python ValueError, and the stored rate
                // stays as it was.
                if (!c.set_tracing_sampling_rate(v))
                  return py::value_error("Tracing sampling rate must be between 0.0 and 1.0");
                return {};
              })
      .method("get_tracing_sampling_strategy($self)",
              [](const observability::ObservabilityConfig& c) { return c.tracing_sampling_strategy; })
      .method("set_tracing_sampling_strategy($self, tracing_sampling_strategy)",
              [](observability::ObservabilityConfig& c, std::string v) { c.tracing_sampling_strategy = std::move(v); })
      .method("get_metrics_window_size_secs($self)",
              [](const observability::ObservabilityConfig& c) { return c.metrics_window_size_secs; })
      .method("set_metrics_window_size_secs($self, metrics_window_size_secs)",
              [](observability::ObservabilityConfig& c, uint64_t v) { c.metrics_window_size_secs = v; })
      .method("get_metrics_bucket_size_secs($self)",
              [](const observability::ObservabilityConfig& c) { return c.metrics_bucket_size_secs; })
      .method("set_metrics_bucket_size_secs($self, metrics_bucket_size_secs)",
              [](observability::ObservabilityConfig& c, uint64_t v) { c.metrics_bucket_size_secs = v; });

  r.cls<observability::ObservabilityData>("ZOLKObservabilityData",
                           "Exported observability data structure. A metrics text and the numbers of "
                           "traces and spans, fixed at construction.")
      .init("ZOLKObservabilityData(metrics, active_traces, active_spans)",
            [](std::string metrics, size_t traces, size_t spans) {
              // The three fields are set only here; the bound class has getters and no setters.
              return observability::ObservabilityData{std::move(metrics), traces, spans};
            })
      .method("get_metrics($self)", [](const observability::ObservabilityData& d) { return d.metrics; })
      .method("get_active_traces($self)", [](const observability::ObservabilityData& d) { return d.active_traces; })
      .method("get_active_spans($self)", [](const observability::ObservabilityData& d) { return d.active_spans; });

  // No constructor is bound for this class. Its one method, get_metrics, returns describe(), which
  // is the settings' text rather than a metrics export.
  r.cls<observability::ObservabilityModule>("ZOLKObservabilityModule",
                             "Main observability module for ZOLK. Bundles the settings with an optional "
                             "tracer and metrics registry.")
      .method("get_metrics($self)", [](const observability::ObservabilityModule& m) { return m.describe(); });
}

}  // namespace

// Registers the tracer, the metrics classes and the records, in that order.
void bind_observability(py::Registry& r) {
  bind_tracer(r);
  bind_metrics(r);
  bind_records(r);
}

}  // namespace zolk

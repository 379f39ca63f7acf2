"""ZOLKTracer from Python: sampling, the per-thread context, annotations and the export."""
import re
import threading

import pytest

import zolk

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def in_thread(fn):
    """Runs fn on a fresh thread (whose tracing context starts absent) and returns its result."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # re-raised on the calling thread
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.mark.parametrize("rate, sampled", [(1.0, True), (7.0, True), (0.0, False), (-3.0, False),
                                           (float("nan"), False)])
def test_sampling_rate_is_clamped(rate, sampled):
    tracer = zolk.ZOLKTracer(rate)
    results = [in_thread(lambda: tracer.start_trace("t")) for _ in range(20)]
    if sampled:
        assert all(UUID4.fullmatch(r) for r in results)
        assert tracer.active_trace_count() == 20
    else:
        assert results == [None] * 20
        assert tracer.active_trace_count() == 0


def test_new_trace_is_counted_and_exported_empty():
    tracer = zolk.ZOLKTracer(1.0)
    trace = in_thread(lambda: tracer.start_trace("request"))
    assert (tracer.active_span_count(), tracer.active_trace_count()) == (1, 1)
    assert tracer.export_traces() == {trace: []}


def test_spans_nest_and_export():
    tracer = zolk.ZOLKTracer(1.0)

    def work():
        assert tracer.start_span_from_context("orphan", "Server") is None
        trace = tracer.start_trace("request")
        child = tracer.start_span_from_context("db", "Client")
        assert UUID4.fullmatch(child)
        tracer.span_set_attribute(child, "table", "users")
        tracer.span_set_attribute(child, "table", "orders")
        tracer.span_add_event(span_id=child, name="retry", attributes={"attempt": "1"})
        tracer.span_add_event(child, "retry", {})
        tracer.end_span(child, "Error")
        sibling = tracer.start_span_from_context("cache", "cache")
        tracer.end_span(sibling, "OK")
        return trace, child, sibling

    trace, child, sibling = in_thread(work)
    (first, second), = tracer.export_traces().values()
    root = first["parent_span_id"]
    assert second["parent_span_id"] == root  # a sibling under the same root
    assert list(first) == ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time",
                           "attributes", "events", "status"]
    assert first["trace_id"] == trace and first["span_id"] == child
    assert (first["name"], first["kind"], first["attributes"], first["events"], first["status"]) == (
        "db", "Client", {"table": "orders"}, 2, 'Error("Python error")')
    assert first["start_time"] <= first["end_time"]
    assert (second["kind"], second["status"]) == ("Internal", "Unset")  # unknown kind, "OK" is not "Ok"
    assert tracer.active_span_count() == 1  # the root is still open


def test_root_span_export_and_empty_context_after_it():
    tracer = zolk.ZOLKTracer(1.0)

    def work():
        tracer.start_trace("request")
        child = tracer.start_span_from_context("c", "Server")
        tracer.end_span(child, "Ok")
        spans = list(tracer.export_traces().values())[0]
        root = spans[0]["parent_span_id"]
        tracer.end_span(root, "Ok")
        return root, tracer.start_span_from_context("after", "Server")

    root, after = in_thread(work)
    assert after is None
    exported = list(tracer.export_traces().values())[0][-1]
    assert exported["span_id"] == root
    assert "parent_span_id" not in exported
    assert (exported["kind"], exported["status"]) == ("Server", "Ok")


def test_context_belongs_to_its_thread():
    tracer = zolk.ZOLKTracer(1.0)
    ready, done = threading.Event(), threading.Event()

    def owner():
        tracer.start_trace("a")
        ready.set()
        done.wait()
        return tracer.start_span_from_context("still-here", "Server")

    results = []
    t = threading.Thread(target=lambda: results.append(owner()))
    t.start()
    ready.wait()
    assert in_thread(lambda: tracer.start_span_from_context("elsewhere", "Server")) is None
    done.set()
    t.join()
    assert UUID4.fullmatch(results[0])


def test_unknown_spans():
    tracer = zolk.ZOLKTracer(1.0)
    assert tracer.end_span("nope", "Ok") is None
    with pytest.raises(RuntimeError) as e:
        tracer.span_set_attribute("nope", "k", "v")
    assert str(e.value) == "Failed to set attribute: Span not found"
    with pytest.raises(RuntimeError) as e:
        tracer.span_add_event("nope", "e", {})
    assert str(e.value) == "Failed to add event: Span not found"


@pytest.mark.parametrize("call, message", [
    (lambda t: t.start_trace(1), "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda t: t.span_add_event("s", "e", {"k": 1}),
     "argument 'attributes': 'int' object cannot be converted to 'str'"),
    (lambda t: t.span_add_event("s", "e", {2: "v"}),
     "argument 'attributes': 'int' object cannot be converted to 'str'"),
    (lambda t: t.span_add_event("s", "e", [("k", "v")]),
     "argument 'attributes': 'list' object cannot be converted to 'dict'"),
    (lambda t: zolk.ZOLKTracer("0.5"), None),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(zolk.ZOLKTracer(1.0))
    if message:
        assert str(e.value) == message


def test_class_surface():
    assert zolk.ZOLKTracer.__doc__.startswith("Distributed tracer")
    assert zolk.ZOLKTracer.__text_signature__ == "(sampling_rate)"
    assert zolk.observability.ZOLKTracer is zolk.ZOLKTracer
    with pytest.raises(TypeError):
        type("Sub", (zolk.ZOLKTracer,), {})

"""Span start and end from Python: zolk's tracer against the OpenTelemetry Python SDK.

Both record every span (zolk at rate 1.0; OpenTelemetry's default always-on sampler with a
SimpleSpanProcessor into an InMemorySpanExporter) under an open root span, so each span is a
child that finds its parent through the thread's current context and is kept after it ends.

    .venv/bin/python bench/tracing.py
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import compare  # noqa: E402
from opentelemetry import trace  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402

import zolk  # noqa: E402

# Spans are kept by both sides for good, so rounds are kept modest to bound memory.
ROUNDS, INNER = 21, 5000


def zolk_loop_factory():
    tracer = zolk.ZOLKTracer(1.0)
    tracer.start_trace("root")  # the root span stays open: every span below is its child
    start, end = tracer.start_span_from_context, tracer.end_span

    def loop(n):
        for _ in range(n):
            end(start("op", "Internal"), "Ok")
    return loop


def otel_tracer_under_root():
    """A tracer exporting into memory, with an open root span made current on this thread."""
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(InMemorySpanExporter()))
    tracer = provider.get_tracer("bench")
    trace.context_api.attach(trace.set_span_in_context(tracer.start_span("root")))
    return tracer


def otel_start_span_factory():
    tracer = otel_tracer_under_root()

    def loop(n):
        for _ in range(n):
            tracer.start_span("op").end()
    return loop


def otel_current_span_factory():
    # start_as_current_span also makes the span the thread's current one, as zolk's tracer does.
    tracer = otel_tracer_under_root()

    def loop(n):
        for _ in range(n):
            with tracer.start_as_current_span("op"):
                pass
    return loop


def main():
    compare("span start+end vs OpenTelemetry start_span().end()", zolk_loop_factory(), otel_start_span_factory(),
            rounds=ROUNDS, inner=INNER, loops=True, peer_name="otel")
    compare("span start+end vs OpenTelemetry start_as_current_span", zolk_loop_factory(),
            otel_current_span_factory(), rounds=ROUNDS, inner=INNER, loops=True, peer_name="otel")


if __name__ == "__main__":
    main()

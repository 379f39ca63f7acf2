"""The metrics registry's Python face, and its export text read by prometheus_client.

Python cannot fill a registry; tests/native/observability/metrics_test.cpp fills registries
natively and checks that their export equals tests/data/metrics_export.txt byte for byte.
Here that same text goes through prometheus_client's parser.
"""
import math
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

import zolk

EXPORT = Path(__file__).resolve().parents[1] / "data" / "metrics_export.txt"

# name -> (type on the TYPE line, {sample name: value})
EXPECTED = {
    "latency": ("histogram", {"latency_count": 10, "latency_sum": 55, "latency_min": 1, "latency_max": 10,
                              "latency_avg": 5.5, "latency_p50": 5.5, "latency_p90": 9.1,
                              "latency_p95": 9.549999999999999, "latency_p99": 9.91}),
    "pair": ("histogram", {"pair_count": 2, "pair_sum": 4, "pair_min": 1, "pair_max": 3, "pair_avg": 2,
                           "pair_p50": 2, "pair_p90": 2.8000000000000003, "pair_p95": 2.8999999999999995,
                           "pair_p99": 2.9799999999999995}),
    "single": ("histogram", {f"single_{s}": (1 if s == "count" else 5)
                             for s in ["count", "sum", "min", "max", "avg", "p50", "p90", "p95", "p99"]}),
    "idle": ("histogram", {f"idle_{s}": 0 for s in ["count", "sum", "min", "max", "avg", "p50", "p90", "p95", "p99"]}),
    "spread": ("histogram", {"spread_count": 4, "spread_sum": 10, "spread_min": 1, "spread_max": 4,
                             "spread_avg": 2.5, "spread_p50": 2.5, "spread_p90": 3.7,
                             "spread_p95": 3.8499999999999996, "spread_p99": 3.9699999999999998}),
    "queue_depth": ("gauge", {"queue_depth": 0}),
    "request_size": ("summary", {"request_size": 0}),
    # The parser names counter samples with the OpenMetrics suffix.
    "requests": ("counter", {"requests_total": 42}),
    "temperature": ("gauge", {"temperature": 21.5}),
    "tiny": ("gauge", {"tiny": 1e-7}),
    "huge": ("gauge", {"huge": 1.25e21}),
    "broken": ("gauge", {"broken": math.nan}),
    "overflow": ("summary", {"overflow": math.inf}),
}


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def test_export_text_parses_into_the_same_names_and_values():
    text = EXPORT.read_text()
    values = [line.split(" ")[1] for line in text.splitlines() if line and not line.startswith("#")]
    assert not any("e" in v for v in values)  # plain decimals, never an exponent
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            assert s.labels == {}
            assert s.name not in samples
            samples[s.name] = s.value
    expected = {k: v for _, values in EXPECTED.values() for k, v in values.items()}
    assert samples.keys() == expected.keys()
    for name, value in expected.items():
        assert same(samples[name], value), name
    # Every metric's TYPE line reached the parser; the histogram extras beyond _count and
    # _sum are read as untyped families of their own.
    for name, (kind, _) in EXPECTED.items():
        assert types[name] == kind


def test_empty_registry():
    registry = zolk.ZOLKMetricsRegistry()
    assert registry.get_metric_count() == 0
    assert registry.get_all_metric_names() == []
    assert registry.get_metric_value("latency") is None
    assert registry.export_prometheus() == ""
    with pytest.raises(TypeError) as e:
        registry.get_metric_value(3)
    assert str(e.value) == "argument 'name': 'int' object cannot be converted to 'str'"


def test_metric_type_enumeration():
    members = [zolk.ZOLKMetricType.Counter, zolk.ZOLKMetricType.Gauge, zolk.ZOLKMetricType.Histogram,
               zolk.ZOLKMetricType.Summary]
    assert [int(m) for m in members] == [0, 1, 2, 3]
    assert [repr(m) for m in members] == [str(m) for m in members] == [
        "ZOLKMetricType.Counter", "ZOLKMetricType.Gauge", "ZOLKMetricType.Histogram", "ZOLKMetricType.Summary"]
    assert zolk.ZOLKMetricType.Gauge is zolk.ZOLKMetricType.Gauge
    assert zolk.ZOLKMetricType.Gauge != zolk.ZOLKMetricType.Counter


@pytest.mark.parametrize("name, doc", [
    ("ZOLKMetricType", None),
    ("ZOLKMetric", "A single metric with sliding window aggregation"),
    ("ZOLKMetricConfig", "Metric configuration"),
    ("ZOLKMetricSample", "A single metric sample"),
])
def test_classes_without_constructor(name, doc):
    cls = getattr(zolk, name)
    with pytest.raises(TypeError):
        cls()
    if doc:
        assert cls.__doc__.startswith(doc)
        assert [a for a in vars(cls) if not a.startswith("__")] == []
    assert not hasattr(zolk.observability, name)


def test_registry_documentation():
    assert zolk.ZOLKMetricsRegistry.__doc__.startswith("Metrics registry to manage multiple metrics")
    assert zolk.observability.ZOLKMetricsRegistry is zolk.ZOLKMetricsRegistry

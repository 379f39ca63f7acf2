"""The observability settings, the data record and the module record."""
import math

import pytest

import zolk

DEFAULT_TEXT = ('ZOLKObservabilityConfig { tracing_enabled: true, metrics_enabled: true, '
                'tracing_sampling_rate: 0.1, tracing_sampling_strategy: "rate", '
                'metrics_window_size_secs: 300, metrics_bucket_size_secs: 10 }')


def test_defaults():
    c = zolk.ZOLKObservabilityConfig()
    assert (c.get_tracing_enabled(), c.get_metrics_enabled(), c.get_tracing_sampling_rate(),
            c.get_tracing_sampling_strategy(), c.get_metrics_window_size_secs(),
            c.get_metrics_bucket_size_secs()) == (True, True, 0.1, "rate", 300, 10)
    assert zolk.ZOLKObservabilityConfig.__doc__.startswith("Configuration for the observability module.")


@pytest.mark.parametrize("rate", [1.5, -0.1, float("nan"), float("inf"), -0.0000001])
def test_sampling_rate_outside_the_unit_range_is_refused(rate):
    c = zolk.ZOLKObservabilityConfig()
    c.set_tracing_sampling_rate(0.25)
    with pytest.raises(ValueError) as e:
        c.set_tracing_sampling_rate(rate)
    assert str(e.value) == "Tracing sampling rate must be between 0.0 and 1.0"
    assert c.get_tracing_sampling_rate() == 0.25


@pytest.mark.parametrize("rate", [0.0, 1.0, 0.5, 1])
def test_sampling_rate_in_range_is_stored(rate):
    c = zolk.ZOLKObservabilityConfig()
    c.set_tracing_sampling_rate(tracing_sampling_rate=rate)
    assert c.get_tracing_sampling_rate() == rate


def test_setters_store_unchecked_values():
    c = zolk.ZOLKObservabilityConfig()
    c.set_tracing_enabled(False)
    c.set_metrics_enabled(False)
    c.set_tracing_sampling_strategy("")
    c.set_metrics_window_size_secs(0)
    c.set_metrics_bucket_size_secs(2**64 - 1)
    assert (c.get_tracing_enabled(), c.get_metrics_enabled(), c.get_tracing_sampling_strategy(),
            c.get_metrics_window_size_secs(), c.get_metrics_bucket_size_secs()) == (False, False, "", 0, 2**64 - 1)


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_metrics_window_size_secs(-1), OverflowError),
    (lambda c: c.set_metrics_bucket_size_secs(2**64), OverflowError),
    (lambda c: c.set_tracing_enabled(1), TypeError),
    (lambda c: c.set_tracing_sampling_rate("0.5"), TypeError),
    (lambda c: c.set_tracing_sampling_strategy(None), TypeError),
])
def test_conversion_errors_store_nothing(call, error):
    c = zolk.ZOLKObservabilityConfig()
    with pytest.raises(error):
        call(c)
    assert (c.get_tracing_enabled(), c.get_tracing_sampling_rate(), c.get_tracing_sampling_strategy(),
            c.get_metrics_window_size_secs(), c.get_metrics_bucket_size_secs()) == (True, 0.1, "rate", 300, 10)


def test_data_record():
    d = zolk.ZOLKObservabilityData("", 0, 0)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("", 0, 0)
    d = zolk.ZOLKObservabilityData(metrics="# HELP x\n", active_traces=3, active_spans=2**64 - 1)
    assert (d.get_metrics(), d.get_active_traces(), d.get_active_spans()) == ("# HELP x\n", 3, 2**64 - 1)
    with pytest.raises(OverflowError):
        zolk.ZOLKObservabilityData("", -1, 0)
    with pytest.raises(TypeError):
        zolk.ZOLKObservabilityData("", 0)
    assert zolk.ZOLKObservabilityData.__doc__.startswith("Exported observability data structure.")


def test_module_record_has_no_constructor():
    with pytest.raises(TypeError):
        zolk.ZOLKObservabilityModule()
    assert zolk.ZOLKObservabilityModule.__doc__.startswith("Main observability module for ZOLK.")
    assert callable(zolk.ZOLKObservabilityModule.get_metrics)


def test_submodule_holds_the_same_classes():
    obs = zolk.observability
    assert obs.__all__ == ["ZOLKObservabilityModule", "ZOLKObservabilityConfig", "ZOLKObservabilityData",
                           "ZOLKMetricsRegistry", "ZOLKTracer"]
    assert all(getattr(obs, n) is getattr(zolk, n) for n in obs.__all__)

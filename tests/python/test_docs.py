"""The quoted beginnings of the class documentation, in one table."""
import pytest

import zolk

DOC_BEGINNINGS = [
    ("ZOLKError", "Core error type for ZOLK."),
    ("ZOLKLockError", "Specialized error type for lock-related failures."),
    ("ZOLKHookBus", "Hook bus for registering and emitting hooks."),
    ("ZOLKHookKind", "Hook kind definition."),
    ("ZOLKModulePhase", "Module lifecycle phase definition."),
    ("ZOLKHookEvent", "Hook event structure."),
    ("ZOLKConfig", "Basic configuration storage with typed access methods."),
    ("ZOLKFileSystem", "Public-facing filesystem class."),
    ("ZOLKLogLevel", "Log level definition."),
    ("ZOLKLogConfig", "Public logging configuration class."),
    ("ZOLKLogger", "Public-facing logger class."),
    ("ZOLKTracer", "Distributed tracer"),
    ("ZOLKMetricsRegistry", "Metrics registry to manage multiple metrics"),
    ("ZOLKMetric", "A single metric with sliding window aggregation"),
    ("ZOLKMetricConfig", "Metric configuration"),
    ("ZOLKMetricSample", "A single metric sample"),
    ("ZOLKObservabilityConfig", "Configuration for the observability module."),
    ("ZOLKObservabilityData", "Exported observability data structure."),
    ("ZOLKObservabilityModule", "Main observability module for ZOLK."),
    ("ZOLKAppBuilder", "Public-facing application builder for ZOLK."),
    ("ZOLKAppRuntime", "Public-facing application runtime."),
    ("ZOLKHealthStatus", "Health status enumeration representing the state of a component or service."),
    ("ZOLKHealthCheckResult", "Result of a health check execution."),
    ("ZOLKHealthCheckConfig", "Configuration for health checks."),
    ("ZOLKHealthReport", "Comprehensive health report containing status of all components."),
    ("DatabaseType", "Enumeration of supported database engine types."),
    ("ZOLKDatabaseConfig", "Configuration for database connections in ZOLK."),
    ("ZOLKFrameHeader", "Frame header"),
    ("ZOLKFrame", "Protocol frame"),
    ("ZOLKProtocolStats", "Protocol statistics"),
    ("ZOLKConnectionInfo", "Connection information"),
    ("ZOLKProtocolConfig", "Protocol configuration"),
    ("ZOLKMessageFlags", "Message flags for protocol messages"),
    ("ZOLKProtocolManager", "Protocol manager"),
]


@pytest.mark.parametrize("name, beginning", DOC_BEGINNINGS)
def test_class_documentation_begins_as_quoted(name, beginning):
    cls = getattr(zolk, name, None) or getattr(zolk.protocol, name)
    assert cls.__doc__.startswith(beginning)

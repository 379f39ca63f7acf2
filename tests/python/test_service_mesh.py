"""The service mesh as Python sees it: its settings, registration, discovery with its cache,
health updates, the health checker class, and the checks registration runs in the background
against listeners on 127.0.0.1."""
import inspect
import socket
import threading
import time

import pytest

import zolk
from zolk import ZOLKCircuitBreakerConfig, ZOLKHealthChecker, ZOLKServiceMesh, ZOLKServiceMeshConfig

ZOLKServiceMeshStats = zolk.service_mesh.ZOLKServiceMeshStats

REFUSAL = "Cannot block the current thread from within a runtime"


def config(interval=30, discovery=True, health_check=False, traffic=False, strategy=0):
    return ZOLKServiceMeshConfig(interval, ZOLKCircuitBreakerConfig(), discovery, health_check, traffic, strategy)


def mesh(**kwargs):
    return ZOLKServiceMesh(config(**kwargs))


def discovery_error(message):
    return "Failed to discover service: Service mesh error: " + message


class Listener:
    """A TCP listener on 127.0.0.1 that accepts and then stays silent, noting when each
    connection arrived."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.arrivals = []
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.arrivals.append(time.monotonic())
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def listener():
    peer = Listener()
    yield peer
    peer.close()


# ---- Places and Python faces ----

@pytest.mark.parametrize("name, top, submodule", [
    ("ZOLKServiceMesh", True, True),
    ("ZOLKServiceMeshConfig", True, True),
    ("ZOLKServiceMeshStats", False, True),
    ("ZOLKServiceEndpoint", False, False),
])
def test_registration_places(name, top, submodule):
    assert hasattr(zolk, name) == top
    assert hasattr(zolk.service_mesh, name) == submodule


def test_documentation_and_signatures():
    assert str(inspect.signature(ZOLKServiceMesh)) == "(config)"
    assert ZOLKServiceMesh.__doc__.startswith("The service mesh")
    assert str(inspect.signature(ZOLKServiceMeshConfig)) == (
        "(health_check_interval, circuit_breaker_config, enable_service_discovery, enable_health_check, "
        "enable_traffic_management, load_balancer_strategy)")
    assert ZOLKServiceMeshConfig.__doc__.startswith("Configuration for the service mesh.")
    assert ZOLKServiceMeshStats.__doc__ == "Service mesh statistics."
    docs = {
        "register_service": ("(self, /, service_name, endpoint, weight)", "Register a service from Python"),
        "discover_service": ("(self, /, service_name)", "Discover services from Python"),
        "update_service_health": ("(self, /, service_name, endpoint, is_healthy)", "Update service health from Python"),
        "get_config": ("(self, /)", "Get the service mesh configuration"),
    }
    for name, (signature, doc) in docs.items():
        method = getattr(ZOLKServiceMesh, name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__ == doc


def test_endpoint_and_stats_classes_cannot_be_made():
    endpoint_class = type(discovered_endpoints()[0])
    assert endpoint_class.__name__ == "ZOLKServiceEndpoint"
    assert endpoint_class.__doc__.startswith("Service endpoint representation.")
    for cls in (endpoint_class, ZOLKServiceMeshStats):
        with pytest.raises(TypeError):
            cls()


def discovered_endpoints():
    m = mesh()
    m.register_service("api", "127.0.0.1:8080", 1)
    m.update_service_health("api", "127.0.0.1:8080", True)
    return m.discover_service("api")


# ---- Settings ----

def test_config_by_keyword_and_get_config_copies():
    made = ZOLKServiceMeshConfig(load_balancer_strategy=255, enable_traffic_management=True,
                                 enable_health_check=False, enable_service_discovery=True,
                                 circuit_breaker_config=ZOLKCircuitBreakerConfig(), health_check_interval=2**64 - 1)
    m = ZOLKServiceMesh(config=made)
    first, second = m.get_config(), m.get_config()
    assert type(first) is ZOLKServiceMeshConfig and first is not second

    m.register_service("api", "127.0.0.1:8080", 1)
    m.update_service_health("api", "127.0.0.1:8080", True)
    twin = ZOLKServiceMesh(first)  # the same settings, empty tables
    with pytest.raises(RuntimeError, match="^" + discovery_error("Service 'api' not found") + "$"):
        twin.discover_service("api")


@pytest.mark.parametrize("args, error, text", [
    ((0, ZOLKCircuitBreakerConfig(), True, True, True, 0), ValueError,
     "health_check_interval must be at least 1 second"),
    ((-1, ZOLKCircuitBreakerConfig(), True, True, True, 0), OverflowError, None),
    ((1, ZOLKCircuitBreakerConfig(), True, True, True, 256), OverflowError, None),
    ((1, ZOLKCircuitBreakerConfig(), True, True, True, -1), OverflowError, None),
    ((1.0, ZOLKCircuitBreakerConfig(), True, True, True, 0), TypeError, "argument 'health_check_interval'"),
    ((1, None, True, True, True, 0), TypeError, "argument 'circuit_breaker_config'"),
    ((1, ZOLKCircuitBreakerConfig(), 1, True, True, 0), TypeError, "argument 'enable_service_discovery'"),
    ((1, ZOLKCircuitBreakerConfig(), True, None, True, 0), TypeError, "argument 'enable_health_check'"),
    ((1, ZOLKCircuitBreakerConfig(), True, True, "yes", 0), TypeError, "argument 'enable_traffic_management'"),
    ((1, ZOLKCircuitBreakerConfig(), True, True, True, "0"), TypeError, "argument 'load_balancer_strategy'"),
    ((1, ZOLKCircuitBreakerConfig(), True, True, True), TypeError, None),
])
def test_config_refuses(args, error, text):
    with pytest.raises(error) as caught:
        ZOLKServiceMeshConfig(*args)
    if text:
        assert str(caught.value).startswith(text)


def test_mesh_arguments_are_checked_before_anything_runs():
    m = mesh()
    for call in [lambda: ZOLKServiceMesh(ZOLKCircuitBreakerConfig()),
                 lambda: m.register_service(b"api", "127.0.0.1:1", 1),
                 lambda: m.register_service("api", None, 1),
                 lambda: m.update_service_health("api", "127.0.0.1:1", 1),
                 lambda: m.discover_service(7)]:
        with pytest.raises(TypeError):
            call()
    for weight in (-1, 2**32):
        with pytest.raises(OverflowError):
            m.register_service("api", "127.0.0.1:1", weight)
    with pytest.raises(RuntimeError, match="Service 'api' not found"):
        m.discover_service("api")


# ---- Registration, discovery and health updates ----

def test_discovery_follows_health_and_registration_order():
    m = mesh()
    assert m.register_service("api", "127.0.0.1:1", 5) is None
    assert m.register_service("api", "127.0.0.1:2", 0) is None
    with pytest.raises(RuntimeError, match="^" + discovery_error("No healthy endpoints for service 'api'") + "$"):
        m.discover_service("api")
    assert m.update_service_health("api", "127.0.0.1:2", True) is None
    assert m.update_service_health("api", "127.0.0.1:1", True) is None
    assert len(m.discover_service("api")) == 2


@pytest.mark.parametrize("name, message", [
    ("missing", "Service 'missing' not found"),
    ("", "Service '' not found"),
    ("API", "Service 'API' not found"),  # names compare exactly
])
def test_unknown_services_are_not_found(name, message):
    m = mesh()
    m.register_service("api", "127.0.0.1:1", 1)
    with pytest.raises(RuntimeError) as caught:
        m.discover_service(name)
    assert str(caught.value) == discovery_error(message)


def test_disabled_discovery_fails_even_for_healthy_services():
    m = mesh(discovery=False)
    m.register_service("api", "127.0.0.1:1", 1)
    m.update_service_health("api", "127.0.0.1:1", True)
    with pytest.raises(RuntimeError) as caught:
        m.discover_service("api")
    assert str(caught.value) == discovery_error("Service discovery is disabled")


def test_cached_answer_stands_within_its_lifetime():
    m = mesh()
    m.register_service("api", "127.0.0.1:1", 1)
    m.update_service_health("api", "127.0.0.1:1", True)
    first = m.discover_service("api")
    m.update_service_health("api", "127.0.0.1:1", False)
    m.register_service("api", "127.0.0.1:2", 1)
    m.update_service_health("api", "127.0.0.1:2", True)
    again = m.discover_service("api")
    assert len(again) == 1 and again is not first and again[0] is not first[0]


def test_updates_touch_only_the_first_matching_endpoint():
    m = mesh()
    m.register_service("", "", 1)
    m.register_service("", "", 1)
    m.update_service_health("", "", True)
    m.update_service_health("", "127.0.0.1:9", True)  # not registered: nothing changes
    m.update_service_health("other", "", True)        # unknown service: nothing changes
    assert len(m.discover_service("")) == 1


# ---- The health checker class ----

def test_health_checker_face():
    assert str(inspect.signature(ZOLKHealthChecker)) == "(check_interval)"
    assert ZOLKHealthChecker.__doc__ == (
        "Main health checker service.\n\nThis struct provides the core "
        "functionality for managing health checks, including\nregistering health checks, starting background "
        "monitoring, and retrieving health status.")
    checker = ZOLKHealthChecker(check_interval=30)
    summary = ZOLKHealthChecker.get_service_health_summary
    assert summary.__doc__ == "Get service health summary from Python"
    assert str(inspect.signature(summary)) == "(self, /, _service_name)"
    with pytest.raises(RuntimeError) as caught:
        checker.get_service_health_summary("api")
    assert str(caught.value) == "Async health check not supported from Python yet"
    with pytest.raises(TypeError, match="argument '_service_name'"):
        checker.get_service_health_summary(7)


@pytest.mark.parametrize("interval, error", [
    (0, ValueError), (-1, OverflowError), ("30", TypeError), (30.0, TypeError)])
def test_health_checker_refuses_intervals(interval, error):
    with pytest.raises(error):
        ZOLKHealthChecker(interval)


# ---- Background checks: they run only while the registering call runs ----

@pytest.mark.parametrize("endpoint", ["http://127.0.0.1:{}/health", "127.0.0.1:{}"])
def test_checks_end_with_the_registering_call(listener, endpoint):
    m = mesh(interval=1, health_check=True)
    began = time.monotonic()
    m.register_service("api", endpoint.format(listener.port), 1)
    returned = time.monotonic()
    assert returned - began < 1.0  # a silent endpoint does not hold the call
    time.sleep(1.5)  # a check still running would reconnect after one interval
    assert all(t < returned + 0.5 for t in listener.arrivals)
    assert len(listener.arrivals) <= 1


def test_no_check_runs_while_health_checking_is_off(listener):
    m = mesh(interval=1, health_check=False)
    m.register_service("api", f"127.0.0.1:{listener.port}", 1)
    time.sleep(0.2)
    assert listener.arrivals == []


def test_blocking_methods_are_refused_inside_a_running_lifecycle(project):
    m = mesh()
    runtime = zolk.ZOLKAppBuilder().py_build()
    for call in [lambda: m.register_service("api", "127.0.0.1:1", 1),
                 lambda: m.update_service_health("api", "127.0.0.1:1", True),
                 lambda: m.discover_service("api")]:
        with pytest.raises(RuntimeError, match="^" + REFUSAL):
            runtime.py_run(call)

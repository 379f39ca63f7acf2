"""The gateway records as Python sees them: the gateway and its settings, routes and the
router, rate-limit and circuit-breaker records, back-end servers, service status and
discovery classes, the traffic manager and the route-action variants."""
import inspect

import pytest

import zolk
from zolk import (CircuitBreakerMetrics, RateLimitStats, ZOLKCircuitBreakerConfig, ZOLKCircuitBreakerState,
                  ZOLKGateway, ZOLKGatewayConfig, ZOLKRateLimitConfig, ZOLKRoute, ZOLKRouteAction, ZOLKRouter,
                  ZOLKServiceStatus)

ZOLKBackendServer = zolk.gateway.ZOLKBackendServer
ZOLKTrafficManager = zolk.service_mesh.ZOLKTrafficManager

U32, U64 = 2**32 - 1, 2**64 - 1
NOT_SUPPORTED = "Async traffic management not supported from Python yet"


# ---- Places ----

def test_gateway_submodule_order():
    assert zolk.gateway.__all__ == [
        "ZOLKGateway", "ZOLKGatewayConfig", "ZOLKRoute", "ZOLKRouter", "ZOLKRateLimiter", "ZOLKRateLimitConfig",
        "RateLimitStats", "ZOLKSlidingWindowRateLimiter", "ZOLKCircuitBreaker", "ZOLKCircuitBreakerConfig",
        "ZOLKCircuitBreakerState", "CircuitBreakerMetrics", "ZOLKBackendServer", "LoadBalancerServerStats"]


@pytest.mark.parametrize("name, top, submodule", [
    ("ZOLKGateway", True, "gateway"),
    ("CircuitBreakerMetrics", True, "gateway"),
    ("ZOLKBackendServer", False, "gateway"),
    ("LoadBalancerServerStats", False, "gateway"),
    ("ZOLKServiceStatus", True, "service_mesh"),
    ("ZOLKServiceDiscovery", True, "service_mesh"),
    ("ZOLKServiceInstance", True, "service_mesh"),
    ("ZOLKTrafficManager", False, "service_mesh"),
    ("ZOLKTrafficRoute", True, None),
    ("ZOLKMatchCriteria", True, None),
    ("ZOLKWeightedDestination", True, None),
    ("ZOLKRouteAction", True, None),
    ("ZOLKRouteAction_Route", False, None),
])
def test_registration_places(name, top, submodule):
    assert hasattr(zolk, name) == top
    for sub in ("gateway", "service_mesh"):
        assert hasattr(getattr(zolk, sub), name) == (sub == submodule)
    if top and submodule:
        assert getattr(zolk, name) is getattr(getattr(zolk, submodule), name)


@pytest.mark.parametrize("cls", [
    zolk.ZOLKRateLimiter, zolk.ZOLKSlidingWindowRateLimiter, zolk.ZOLKCircuitBreaker, ZOLKCircuitBreakerState,
    zolk.gateway.LoadBalancerServerStats, ZOLKServiceStatus, zolk.ZOLKServiceDiscovery, zolk.ZOLKServiceInstance,
    zolk.ZOLKTrafficRoute, zolk.ZOLKMatchCriteria, zolk.ZOLKWeightedDestination, ZOLKRouteAction])
def test_classes_without_constructor_cannot_be_called(cls):
    with pytest.raises(TypeError):
        cls()


# ---- Gateway and its settings ----

@pytest.mark.parametrize("address, port", [("0.0.0.0", 0), ("", 65535), ("not an address", 8080)])
def test_gateway_config_with_address(address, port):
    assert type(ZOLKGatewayConfig.py_new_with_address(address, port)) is ZOLKGatewayConfig
    assert type(ZOLKGatewayConfig.py_new_with_address(listen_port=port, listen_address=address)) is ZOLKGatewayConfig


@pytest.mark.parametrize("args, error", [
    (("0.0.0.0", 65536), OverflowError),
    (("0.0.0.0", -1), OverflowError),
    (("0.0.0.0", "80"), TypeError),
    ((b"0.0.0.0", 80), TypeError),
    (("0.0.0.0",), TypeError),
])
def test_gateway_config_with_address_refuses(args, error):
    with pytest.raises(error):
        ZOLKGatewayConfig.py_new_with_address(*args)


def test_gateway_takes_no_arguments():
    assert type(ZOLKGateway()) is ZOLKGateway
    assert type(ZOLKGatewayConfig()) is ZOLKGatewayConfig
    with pytest.raises(TypeError):
        ZOLKGateway(ZOLKGatewayConfig())
    with pytest.raises(TypeError):
        ZOLKGatewayConfig("0.0.0.0")


# ---- Router and routes ----

def test_router_counts_adds_and_clears():
    router = ZOLKRouter()
    assert router.get_route_count() == 0
    assert router.clear_all_routes() is None
    adders = [router.add_get_route, router.add_post_route, router.add_put_route, router.add_delete_route,
              router.add_patch_route, router.add_options_route]
    for add in adders:
        assert add("/items") is None
    assert router.add_get_route(path="/items") is None  # a duplicate is a second route
    assert router.add_custom_route("get", "") is None
    assert router.add_custom_route(path="/x", method="TRACE") is None
    assert router.get_route_count() == 9
    router.clear_all_routes()
    assert router.get_route_count() == 0


@pytest.mark.parametrize("call", [
    lambda r: r.add_get_route(1),
    lambda r: r.add_options_route(None),
    lambda r: r.add_custom_route("GET", b"/"),
    lambda r: r.add_custom_route(1, "/"),
    lambda r: r.add_get_route(),
])
def test_router_refuses_non_text_and_adds_nothing(call):
    router = ZOLKRouter()
    with pytest.raises(TypeError):
        call(router)
    assert router.get_route_count() == 0


def test_router_documentation():
    docs = {
        "add_get_route": "Adds a GET route to the router from Python",
        "add_options_route": "Adds an OPTIONS route to the router from Python",
        "add_custom_route": "Adds a custom route to the router from Python",
        "get_route_count": "Gets the number of routes registered in the router",
        "clear_all_routes": "Clears all routes from the router",
    }
    for name, doc in docs.items():
        assert getattr(ZOLKRouter, name).__doc__ == doc
    assert str(inspect.signature(ZOLKRouter.add_custom_route)) == "(self, /, method, path)"
    assert str(inspect.signature(ZOLKRoute)) == "(method, path)"


def test_route_takes_two_texts():
    assert type(ZOLKRoute("get", "")) is ZOLKRoute
    for args in [("GET",), ("GET", 1), (None, "/")]:
        with pytest.raises(TypeError):
            ZOLKRoute(*args)


# ---- Rate-limit and circuit-breaker settings ----

RATE_FIELDS = [("requests_per_second", 10, U32), ("burst_size", 20, U32), ("window_seconds", 60, U64)]
BREAKER_FIELDS = [("failure_threshold", 5, U32), ("success_threshold", 3, U32), ("timeout_seconds", 60, U64),
                  ("monitoring_period_seconds", 30, U64)]
SETTINGS = [(ZOLKRateLimitConfig, f) for f in RATE_FIELDS] + [(ZOLKCircuitBreakerConfig, f) for f in BREAKER_FIELDS]


@pytest.mark.parametrize("cls, fields", [(ZOLKRateLimitConfig, RATE_FIELDS),
                                         (ZOLKCircuitBreakerConfig, BREAKER_FIELDS)])
def test_settings_defaults_and_values(cls, fields):
    default = cls()
    assert [getattr(default, "get_" + name)() for name, _, _ in fields] == [d for _, d, _ in fields]
    values = list(range(1, len(fields) + 1))
    made = cls.py_new_with_values(*values)
    assert type(made) is cls
    assert [getattr(made, "get_" + name)() for name, _, _ in fields] == values
    zeros = cls.py_new_with_values(**{name: 0 for name, _, _ in fields})
    assert [getattr(zeros, "get_" + name)() for name, _, _ in fields] == [0] * len(fields)
    widest = cls.py_new_with_values(*[w for _, _, w in fields])
    assert [getattr(widest, "get_" + name)() for name, _, _ in fields] == [w for _, _, w in fields]


@pytest.mark.parametrize("cls, field", SETTINGS)
def test_settings_setters_keep_the_old_value_on_refusal(cls, field):
    name, default, width = field
    config = cls()
    get, set_ = getattr(config, "get_" + name), getattr(config, "set_" + name)
    assert set_(width) is None and get() == width
    assert set_(value=0) is None and get() == 0
    for bad, error in [(width + 1, OverflowError), (-1, OverflowError), ("7", TypeError), (1.0, TypeError),
                       (None, TypeError)]:
        with pytest.raises(error):
            set_(bad)
        assert get() == 0
    with pytest.raises(TypeError, match="^argument 'value': 'str' object cannot be converted to 'int'$"):
        set_("7")
    # Each object owns its record.
    assert getattr(cls(), "get_" + name)() == default


def test_window_seconds_takes_more_than_32_bits():
    config = ZOLKRateLimitConfig()
    config.set_window_seconds(2**32)
    assert config.get_window_seconds() == 2**32


def test_settings_values_refuse_out_of_range():
    with pytest.raises(OverflowError):
        ZOLKRateLimitConfig.py_new_with_values(2**32, 1, 1)
    with pytest.raises(TypeError):
        ZOLKCircuitBreakerConfig.py_new_with_values(1, 2, 3)
    assert str(inspect.signature(ZOLKCircuitBreakerConfig.py_new_with_values)) == \
        "(failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds)"


def test_rate_limit_stats_and_breaker_metrics():
    stats = RateLimitStats(total_requests=U64, current_tokens=0)
    assert (stats.get_current_tokens(), stats.get_total_requests()) == (0, U64)
    metrics = CircuitBreakerMetrics("closed", 1, 2, 3, 4)
    assert metrics.get_state() == "closed"
    assert [metrics.get_failure_count(), metrics.get_success_count(), metrics.get_consecutive_failures(),
            metrics.get_consecutive_successes()] == [1, 2, 3, 4]
    assert CircuitBreakerMetrics("", 0, 0, 0, 0).get_state() == ""
    for args, error in [(("1", 1), TypeError), ((-1, 0), OverflowError), ((0,), TypeError)]:
        with pytest.raises(error):
            RateLimitStats(*args)
    with pytest.raises(TypeError):
        CircuitBreakerMetrics(0, 1, 2, 3, 4)
    with pytest.raises(OverflowError):
        CircuitBreakerMetrics("open", 1, 2, 3, 2**64)


# ---- Plain enumerations ----

@pytest.mark.parametrize("cls, members", [
    (ZOLKCircuitBreakerState, ["Closed", "Open", "HalfOpen"]),
    (ZOLKServiceStatus, ["Starting", "Running", "Stopping", "Stopped", "Unhealthy"]),
])
def test_plain_enumerations(cls, members, expect_plain_enumeration):
    expect_plain_enumeration(cls, members)
    for value, name in enumerate(members):
        member = getattr(cls, name)
        assert member != value and member == member
    assert [m for m in vars(cls) if m in members] == members


# ---- Back-end servers ----

@pytest.mark.parametrize("setter, good, bad", [
    ("set_weight", [0, U32], [(U32 + 1, OverflowError), (-1, OverflowError), ("1", TypeError)]),
    ("set_max_connections", [0, 2**32, U64], [(U64 + 1, OverflowError), (-1, OverflowError), (1.5, TypeError)]),
    ("set_health_check_path", ["", "relative", "/ready"], [(1, TypeError), (None, TypeError)]),
])
def test_backend_server_setters(setter, good, bad):
    server = ZOLKBackendServer("s1", "not a url")
    for value in good:
        assert getattr(server, setter)(value) is None
    for value, error in bad:
        with pytest.raises(error):
            getattr(server, setter)(value)


def test_backend_server_construction():
    server = ZOLKBackendServer(url="http://b:1", id="b")
    assert [n for n in dir(server) if not n.startswith("_")] == [
        "set_health_check_path", "set_max_connections", "set_weight"]
    with pytest.raises(TypeError):
        ZOLKBackendServer("b")
    with pytest.raises(TypeError):
        ZOLKBackendServer("b", 1)


# ---- Traffic manager ----

def test_traffic_manager_always_refuses():
    manager = ZOLKTrafficManager(False)
    # The class documentation is its text signature alone.
    assert ZOLKTrafficManager.__doc__ == "" and ZOLKTrafficManager.__text_signature__ == "(enabled)"
    for name in ["", "never-seen", "orders"]:
        with pytest.raises(RuntimeError, match=f"^{NOT_SUPPORTED}$"):
            manager.get_traffic_routes(name)
    with pytest.raises(RuntimeError, match=f"^{NOT_SUPPORTED}$"):
        ZOLKTrafficManager(enabled=True).get_traffic_routes(_service_name="x")
    assert ZOLKTrafficManager.add_traffic_route.__doc__ == "Add traffic route from Python"
    assert ZOLKTrafficManager.get_traffic_routes.__doc__ == "Get traffic routes from Python"
    assert str(inspect.signature(ZOLKTrafficManager.add_traffic_route)) == "(self, /, _route)"


@pytest.mark.parametrize("call, argument", [
    (lambda: ZOLKTrafficManager(1), "enabled"),
    (lambda: ZOLKTrafficManager(None), "enabled"),
    (lambda: ZOLKTrafficManager(True).add_traffic_route("route"), "_route"),
    (lambda: ZOLKTrafficManager(True).add_traffic_route(ZOLKRouteAction.Redirect("/")), "_route"),
    (lambda: ZOLKTrafficManager(True).get_traffic_routes(7), "_service_name"),
])
def test_traffic_manager_argument_types(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


# ---- Route actions ----

def test_route_action_variants():
    Route, Redirect, Direct = ZOLKRouteAction.Route, ZOLKRouteAction.Redirect, ZOLKRouteAction.DirectResponse
    cases = [
        (Route([]), "ZOLKRouteAction_Route", [[]]),
        (Route(()), "ZOLKRouteAction_Route", [[]]),
        (Redirect("https://example.org/new"), "ZOLKRouteAction_Redirect", ["https://example.org/new"]),
        (Direct(503, "busy"), "ZOLKRouteAction_DirectResponse", [503, "busy"]),
        (Direct(_1="", _0=65535), "ZOLKRouteAction_DirectResponse", [65535, ""]),
    ]
    for action, cls_name, fields in cases:
        assert type(action).__name__ == cls_name
        assert isinstance(action, ZOLKRouteAction)
        assert len(action) == len(fields)
        assert [action[i] for i in range(len(fields))] == fields
        assert [getattr(action, f"_{i}") for i in range(len(fields))] == fields
        assert type(action).__match_args__ == tuple(f"_{i}" for i in range(len(fields)))
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            action[len(fields)]
        with pytest.raises(AttributeError):
            action._0 = fields[0]


def test_route_list_is_a_fresh_copy():
    action = ZOLKRouteAction.Route([])
    destinations = action._0
    destinations.append("changed")
    assert action._0 == [] and action._0 is not action._0


def test_route_action_pattern_matching():
    def describe(action):
        match action:
            case ZOLKRouteAction.Route(destinations):
                return ("route", destinations)
            case ZOLKRouteAction.Redirect(target):
                return ("redirect", target)
            case ZOLKRouteAction.DirectResponse(status, body):
                return ("direct", status, body)

    assert describe(ZOLKRouteAction.Route([])) == ("route", [])
    assert describe(ZOLKRouteAction.Redirect("/x")) == ("redirect", "/x")
    assert describe(ZOLKRouteAction.DirectResponse(404, "gone")) == ("direct", 404, "gone")


@pytest.mark.parametrize("call, error", [
    (lambda: ZOLKRouteAction.DirectResponse(70000, "x"), OverflowError),
    (lambda: ZOLKRouteAction.DirectResponse(-1, "x"), OverflowError),
    (lambda: ZOLKRouteAction.DirectResponse(200, b"x"), TypeError),
    (lambda: ZOLKRouteAction.Redirect(None), TypeError),
    (lambda: ZOLKRouteAction.Route("abc"), TypeError),
    (lambda: ZOLKRouteAction.Route(["a"]), TypeError),
    (lambda: ZOLKRouteAction.Route([ZOLKRouteAction.Redirect("/")]), TypeError),
    (lambda: ZOLKRouteAction.Redirect("/")[-1], OverflowError),
    (lambda: ZOLKRouteAction.Redirect("/")["0"], TypeError),
])
def test_route_action_refusals(call, error):
    with pytest.raises(error):
        call()


def test_route_action_classes():
    variants = [ZOLKRouteAction.Route, ZOLKRouteAction.Redirect, ZOLKRouteAction.DirectResponse]
    assert [v.__name__ for v in variants] == [
        "ZOLKRouteAction_Route", "ZOLKRouteAction_Redirect", "ZOLKRouteAction_DirectResponse"]
    assert [(v.__doc__, v.__text_signature__) for v in variants] == [("", "(_0)"), ("", "(_0)"), ("", "(_0, _1)")]
    for v in variants:
        assert v.__bases__ == (ZOLKRouteAction,)
        with pytest.raises(TypeError):
            type("Sub", (v,), {})

    class Custom(ZOLKRouteAction):
        pass

    with pytest.raises(TypeError):
        Custom()

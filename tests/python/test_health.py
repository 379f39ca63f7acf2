"""Health statuses, check results, check settings and reports."""
import pytest

import zolk

S = zolk.ZOLKHealthStatus
R = zolk.ZOLKHealthCheckResult


def test_status_members():
    members = [S.Healthy, S.Degraded, S.Unhealthy, S.Unknown]
    assert [int(m) for m in members] == [0, 1, 2, 3]
    assert [str(m) for m in members] == ["healthy", "degraded", "unhealthy", "unknown"]
    assert repr(S.Unknown) == "ZOLKHealthStatus::unknown"
    assert S.Healthy is S.Healthy and S.Healthy != S.Unknown
    with pytest.raises(TypeError):
        S()


@pytest.mark.parametrize("statuses, merged", [
    ([], "unknown"),
    ([S.Healthy], "healthy"),
    ([S.Healthy, S.Unknown], "unknown"),
    ([S.Unknown, S.Degraded], "degraded"),
    ([S.Healthy, S.Unhealthy], "unhealthy"),
    ((S.Unhealthy, S.Degraded, S.Unknown, S.Healthy), "unhealthy"),
    ([S.Degraded, S.Healthy, S.Healthy], "degraded"),
])
def test_merge(statuses, merged):
    assert str(S.merge_statuses(statuses)) == merged
    assert str(S.merge_statuses(list(reversed(statuses)))) == merged


@pytest.mark.parametrize("arg", ["healthy", [S.Healthy, 0], None])
def test_merge_refuses_other_types(arg):
    with pytest.raises(TypeError):
        S.merge_statuses(arg)


def test_result():
    r = R.create_degraded("api", None)
    assert (r.name, r.message, str(r), repr(r)) == (
        "api", None, "api: degraded", 'ZOLKHealthCheckResult { name: "api", status: Degraded }')
    r = R(name='say "hi"', status=S.Healthy, message="fine")
    assert r.message == "fine"
    assert repr(r) == 'ZOLKHealthCheckResult { name: "say \\"hi\\"", status: Healthy }'
    # A returned status is a new object, equal to the member only by value.
    assert r.status is not S.Healthy and r.status != S.Healthy
    assert (int(r.status), str(r.status)) == (0, "healthy")
    for factory, status in [(R.create_healthy, "healthy"), (R.create_unhealthy, "unhealthy"),
                            (R.create_unknown, "unknown")]:
        assert str(factory("x", "m").status) == status
    with pytest.raises(TypeError, match="argument 'status'"):
        R("x", 0, None)
    with pytest.raises(TypeError, match="argument 'message'"):
        R.create_healthy("x", 1)
    with pytest.raises(AttributeError):
        r.name = "y"


def test_check_config():
    c = zolk.ZOLKHealthCheckConfig.default_config()
    assert repr(c) == str(c) == ("ZOLKHealthCheckConfig { check_interval: 30, timeout: 5, failure_threshold: 3, "
                                 "success_threshold: 2, enabled: true }")
    c.check_interval = 10
    c.timeout = 0
    assert (c.check_interval, c.timeout) == (10, 0)
    assert repr(c).startswith("ZOLKHealthCheckConfig { check_interval: 10, timeout: 0,")
    c = zolk.ZOLKHealthCheckConfig(1, 2, 2**32 - 1, 0, False)
    assert (c.failure_threshold, c.success_threshold, c.enabled) == (2**32 - 1, 0, False)
    assert repr(c).endswith("enabled: false }")


@pytest.mark.parametrize("action, error, message", [
    (lambda: zolk.ZOLKHealthCheckConfig(1, 2, 2**32, 0, True), OverflowError, None),
    (lambda: zolk.ZOLKHealthCheckConfig(-1, 2, 3, 0, True), OverflowError, None),
    (lambda: zolk.ZOLKHealthCheckConfig(1, 2, 3, 0, 1), TypeError, "argument 'enabled'"),
    (lambda: setattr(zolk.ZOLKHealthCheckConfig.default_config(), "timeout", -5), OverflowError, None),
    (lambda: setattr(zolk.ZOLKHealthCheckConfig.default_config(), "check_interval", "5"), TypeError,
     "argument 'value': 'str' object cannot be converted to 'int'"),
    (lambda: delattr(zolk.ZOLKHealthCheckConfig.default_config(), "check_interval"), AttributeError,
     "can't delete attribute"),
    (lambda: setattr(zolk.ZOLKHealthCheckConfig.default_config(), "enabled", False), AttributeError, None),
])
def test_check_config_errors(action, error, message):
    with pytest.raises(error) as e:
        action()
    if message:
        assert str(e.value).startswith(message)


def counts(report):
    return (str(report.overall_status), report.total_components, report.healthy_count, report.degraded_count,
            report.unhealthy_count, report.unknown_count)


def test_reports():
    for empty in (zolk.ZOLKHealthReport(), zolk.ZOLKHealthReport.create(), zolk.ZOLKHealthReport.from_results([])):
        assert counts(empty) == ("unknown", 0, 0, 0, 0, 0)
        assert str(empty) == "ZOLKHealthReport: unknown (0/0 healthy, 0 degraded, 0 unhealthy, 0 unknown)"
        assert repr(empty) == "ZOLKHealthReport { overall_status: Unknown, total_components: 0 }"

    down, up = R.create_unhealthy("db", None), R.create_healthy("db", None)
    assert counts(zolk.ZOLKHealthReport.from_results([down, up])) == ("healthy", 2, 1, 0, 1, 0)
    assert counts(zolk.ZOLKHealthReport.from_results((up, down))) == ("unhealthy", 2, 1, 0, 1, 0)

    report = zolk.ZOLKHealthReport.from_results(
        [up, R.create_degraded("api", "slow"), R.create_unknown("cache", None), R.create_healthy("api", None)])
    assert str(report) == "ZOLKHealthReport: unknown (2/4 healthy, 1 degraded, 0 unhealthy, 1 unknown)"
    assert repr(report) == "ZOLKHealthReport { overall_status: Unknown, total_components: 4 }"
    with pytest.raises(TypeError):
        zolk.ZOLKHealthReport.from_results([up, "db"])
    with pytest.raises(TypeError):
        zolk.ZOLKHealthReport.from_results("db")


@pytest.mark.parametrize("cls, first_sentence", [
    (S, "Health status enumeration representing the state of a component or service."),
    (R, "Result of a health check execution."),
    (zolk.ZOLKHealthCheckConfig, "Configuration for health checks."),
    (zolk.ZOLKHealthReport, "Comprehensive health report containing status of all components."),
])
def test_documentation_opens_with_its_sentence(cls, first_sentence):
    assert cls.__doc__.startswith(first_sentence)


def test_registration():
    names = zolk.__all__
    assert names[19:24] == ["ZOLKHealthStatus", "ZOLKHealthCheckResult", "ZOLKHealthCheckConfig",
                            "ZOLKHealthReport", "ZOLKHealthChecker"]
    # The core checker's name is taken over by the service mesh's checker later on.
    assert zolk.ZOLKHealthChecker is zolk.service_mesh.ZOLKHealthChecker
    for cls in (S, R, zolk.ZOLKHealthCheckConfig, zolk.ZOLKHealthReport):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

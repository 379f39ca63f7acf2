import datetime
import inspect
import math
import re
import time

import pytest

import zolk

DEV = zolk.device
Type = zolk.ZOLKDeviceType
Status = zolk.ZOLKDeviceStatus
Caps = zolk.ZOLKDeviceCapabilities
Metrics = zolk.ZOLKDeviceHealthMetrics
Device = zolk.ZOLKDevice
Request = zolk.ZOLKResourceRequest
Allocation = zolk.ZOLKResourceAllocation
Weights = zolk.ZOLKResourceWeights
Sla = zolk.ZOLKRequestSlaClass

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def parse_rfc3339(text):
    # fromisoformat of Python 3.10 takes at most six fraction digits: keep the nanoseconds apart.
    m = re.match(r"^(.{19})(?:\.(\d+))?\+00:00$", text)
    whole = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc)
    nanos = int((m.group(2) or "0").ljust(9, "0"))
    return int(whole.timestamp()) * 10**9 + nanos


def available(kind, name="d"):
    d = Device(name, kind)
    d.set_status(Status.Available)
    return d


# ---- registration ----

BOTH = ["ZOLKDeviceControlModule", "ZOLKDevice", "ZOLKDeviceType", "ZOLKDeviceStatus", "ZOLKDeviceCapabilities",
        "ZOLKDeviceHealthMetrics", "ZOLKDeviceConfig", "ZOLKDeviceControlConfig", "ZOLKDeviceSchedulingConfig",
        "NetworkDeviceInfo", "ZOLKDiscoveryResult", "ZOLKResourceRequest", "ZOLKResourceAllocation",
        "ZOLKRequestSlaClass", "ZOLKResourceWeights", "ZOLKAffinityRules", "ZOLKResourcePool",
        "ZOLKResourcePoolConfig", "ZOLKResourcePoolStatistics", "ZOLKResourcePoolManager",
        "ZOLKConnectionPoolStatistics"]
DEVICE_ONLY = ["ZOLKResourceScheduler", "ZOLKDeviceScheduler", "ZOLKSchedulingPolicy", "ZOLKAllocationRecord",
               "ZOLKAllocationRequest", "ZOLKAllocationStatistics", "ZOLKDeviceTypeStatistics",
               "ZOLKSchedulingRecommendation", "ZOLKSchedulingRecommendationType"]


def test_classes_stand_where_they_are_registered():
    for name in BOTH:
        assert getattr(zolk, name) is getattr(DEV, name), name
    for name in DEVICE_ONLY:
        assert not hasattr(zolk, name), name
        assert getattr(DEV, name).__module__ == "builtins"


@pytest.mark.parametrize("name", ["ZOLKDeviceType", "ZOLKDeviceStatus", "ZOLKRequestSlaClass", "ZOLKResourcePool",
                                  "ZOLKConnectionPoolStatistics", "ZOLKDeviceControlModule", "ZOLKDeviceScheduler",
                                  "ZOLKAllocationRequest", "ZOLKAllocationRecord", "ZOLKAllocationStatistics",
                                  "ZOLKDeviceTypeStatistics", "ZOLKSchedulingRecommendation",
                                  "ZOLKSchedulingPolicy", "ZOLKSchedulingRecommendationType"])
def test_classes_without_a_constructor_cannot_be_called(name):
    with pytest.raises(TypeError, match=f"cannot create '{name}' instances"):
        getattr(DEV, name)()


def test_docstring_only_classes_carry_their_summary_and_nothing_else():
    docs = {"ZOLKAllocationRequest": "Allocation request - request for device resources",
            "ZOLKAllocationRecord": "Allocation record - details of a device allocation",
            "ZOLKAllocationStatistics": "Allocation statistics - comprehensive metrics about device allocations",
            "ZOLKDeviceTypeStatistics": "Device type statistics - metrics for a specific device type",
            "ZOLKSchedulingRecommendation": "Scheduling recommendation - suggestion for optimizing scheduling"}
    for name, doc in docs.items():
        cls = getattr(DEV, name)
        assert cls.__doc__ == doc
        assert [a for a in vars(cls) if not a.startswith("__")] == []
    assert "Device scheduler - manages device resource allocation and scheduling" in DEV.ZOLKDeviceScheduler.__doc__


# ---- enumerations ----

ENUMS = [
    (Type, [("CPU", "CPU"), ("GPU", "GPU"), ("Memory", "Memory"), ("Storage", "Storage"), ("Network", "Network"),
            ("Sensor", "Sensor"), ("Actuator", "Actuator"), ("Custom", "Custom")]),
    (Status, [(m, f"ZOLKDeviceStatus.{m}") for m in
              ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"]]),
    (Sla, [("Critical", "Critical"), ("High", "High"), ("Medium", "Medium"), ("Low", "Low")]),
    (DEV.ZOLKSchedulingPolicy, [(m, f"ZOLKSchedulingPolicy.{m}") for m in
                                ["FIRSTFIT", "BESTFIT", "WORSTFIT", "ROUNDROBIN", "PRIORITYBASED", "LOADBALANCED"]]),
    (DEV.ZOLKSchedulingRecommendationType,
     [(m, f"ZOLKSchedulingRecommendationType.{m}") for m in
      ["USE_DEFAULT_POLICY", "CONTINUE_CURRENT_POLICY", "CONSIDER_POLICY_CHANGE", "OPTIMIZE_FOR_LONG_RUNNING",
       "OPTIMIZE_FOR_SHORT_RUNNING", "LOAD_BALANCE", "PRIORITIZE"]]),
]


@pytest.mark.parametrize("cls, members", ENUMS, ids=lambda v: getattr(v, "__name__", ""))
def test_enumeration_members_give_value_text_and_representation(cls, members):
    for value, (name, text) in enumerate(members):
        member = getattr(cls, name)
        assert (int(member), str(member), repr(member)) == (value, text, f"{cls.__name__}.{name}")
        assert getattr(cls, name) is member


def test_scheduling_policy_attributes_are_the_upper_case_names_only():
    assert not hasattr(DEV.ZOLKSchedulingPolicy, "FirstFit")
    assert not hasattr(DEV.ZOLKSchedulingRecommendationType, "UseDefaultPolicy")


def test_members_made_by_operations_are_new_objects_equal_only_by_int():
    made = [Type.new_cpu(), Type.new_gpu(), Type.new_memory(), Type.new_storage(), Type.new_network(),
            Type.new_sensor(), Type.new_actuator(), Type.new_custom()]
    assert [int(m) for m in made] == list(range(8))
    assert Type.new_gpu() != Type.GPU and Type.new_gpu() is not Type.new_gpu()
    d = Device("d", Type.GPU)
    assert d.device_type() != Type.GPU and int(d.device_type()) == 1
    assert d.status() is not d.status()


# ---- capabilities ----

def test_capability_builders_return_new_records_and_leave_the_old_one():
    base = Caps()
    assert (base.get_compute_units(), base.get_memory_gb(), base.get_storage_gb(), base.get_bandwidth_gbps(),
            base.get_custom_capabilities()) == (None, None, None, None, {})
    built = (base.with_compute_units(8).with_memory_gb(32.0).with_storage_gb(512.5).with_bandwidth_gbps(10)
             .with_custom_capability("arch", "x86").with_custom_capability("arch", "arm"))
    assert (built.get_compute_units(), built.get_memory_gb(), built.get_storage_gb(), built.get_bandwidth_gbps(),
            built.get_custom_capabilities()) == (8, 32.0, 512.5, 10.0, {"arch": "arm"})
    assert base.get_memory_gb() is None and base.get_custom_capabilities() == {}
    built.get_custom_capabilities()["arch"] = "changed"
    assert built.get_custom_capabilities() == {"arch": "arm"}
    assert Caps.default_capabilities().get_compute_units() is None


NAN = float("nan")
OFFER = Caps().with_compute_units(8).with_memory_gb(16.0).with_storage_gb(100.0).with_custom_capability("arch", "x86")


@pytest.mark.parametrize("offered, required, met", [
    (Caps(), Caps(), True),
    (OFFER, Caps(), True),
    (OFFER, Caps().with_compute_units(8), True),
    (OFFER, Caps().with_compute_units(9), False),
    (Caps(), Caps().with_compute_units(0), False),
    (OFFER, Caps().with_memory_gb(16.0), True),
    (OFFER, Caps().with_memory_gb(16.000001), False),
    (OFFER, Caps().with_memory_gb(NAN), True),
    (Caps(), Caps().with_memory_gb(NAN), False),
    (Caps().with_memory_gb(NAN), Caps().with_memory_gb(1e9), True),
    (OFFER, Caps().with_storage_gb(100.5), False),
    (OFFER, Caps().with_bandwidth_gbps(0.0), False),
    (OFFER, Caps().with_custom_capability("arch", "x86"), True),
    (OFFER, Caps().with_custom_capability("arch", "X86"), False),
    (OFFER, Caps().with_custom_capability("gpu", "x86"), False),
    (OFFER.with_custom_capability("zone", "a"), Caps().with_custom_capability("arch", "x86"), True),
])
def test_requirement_match(offered, required, met):
    assert offered.meets_requirements(required) is met


def test_capability_conversions():
    with pytest.raises(OverflowError):
        Caps().with_compute_units(-1)
    with pytest.raises(OverflowError):
        Caps().with_compute_units(2**64)
    assert Caps().with_compute_units(2**64 - 1).get_compute_units() == 2**64 - 1
    with pytest.raises(TypeError, match="^argument 'requirements': 'NoneType' object cannot be converted"):
        Caps().meets_requirements(None)
    with pytest.raises(TypeError, match="^argument 'key'"):
        Caps().with_custom_capability(1, "v")
    with pytest.raises(TypeError, match="^argument 'memory'"):
        Caps().with_memory_gb("16")


# ---- the device record ----

def test_new_device():
    d = Device(name="gpu-0", device_type=Type.GPU)
    assert (d.name(), int(d.device_type()), int(d.status()), d.health_score()) == ("gpu-0", 1, 0, 0)
    assert (d.is_available(), d.is_allocated(), d.tags(), d.metadata(), d.group(), d.get_allocation_id()) == \
        (False, False, [], {}, None, None)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", d.id())
    assert Device("gpu-0", Type.GPU).id() != d.id()
    assert Device.default_device("x", Type.CPU).name() == "x"
    assert inspect.signature(Device).parameters.keys() == {"name", "device_type"}


@pytest.mark.parametrize("kind, status, score", [
    (Type.CPU, None, 0),            # base 0, minus 40 for the empty battery, clamped
    (Type.CPU, Status.Available, 60),
    (Type.Network, Status.Available, 60),
    (Type.Sensor, Status.Available, 60),
    (Type.Storage, Status.Available, 30),  # and 30 for no disk operations
    (Type.CPU, Status.Busy, 40),
    (Type.CPU, Status.Maintenance, 20),
    (Type.CPU, Status.Error, 0),
])
def test_dynamic_score_of_zero_readings(kind, status, score):
    d = Device("d", kind)
    if status is not None:
        d.set_status(status)
    assert d.dynamic_health_score(Metrics()) == score
    assert d.dynamic_health_score(health_metrics=Metrics.default_metrics()) == score


def test_health_score_is_the_base_of_the_status():
    d = Device("d", Type.CPU)
    scores = {}
    for name in ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"]:
        d.set_status(getattr(Status, name))
        scores[name] = d.health_score()
    assert scores == {"Unknown": 0, "Available": 100, "Busy": 80, "Error": 10, "Offline": 20, "Maintenance": 60,
                      "Degraded": 40, "Allocated": 80}


def test_health_and_responsiveness_right_after_a_status_change():
    cpu, storage = available(Type.CPU), available(Type.Storage)
    assert cpu.is_healthy(Metrics(), 60) is True
    assert storage.is_healthy(Metrics(), 60) is False
    assert cpu.is_healthy(Metrics(), 0) is False
    assert cpu.is_responsive(60) is True and cpu.is_responsive(0) is False
    assert cpu.is_responsive(timeout_secs=2**63 - 1) is True
    with pytest.raises(OverflowError):
        cpu.is_responsive(2**63)
    with pytest.raises(TypeError, match="^argument 'health_metrics'"):
        cpu.is_healthy(None, 60)


def test_readings_written_through_the_device_are_copies():
    d = available(Type.CPU)
    d.increment_error_count()
    d.update_throughput(2**64 - 1)
    held = d.health_metrics()
    assert d.dynamic_health_score(held) == 55  # 60 less five for the one error
    d.update_health_metrics(Metrics())
    assert d.dynamic_health_score(d.health_metrics()) == 60
    assert d.dynamic_health_score(held) == 55
    with pytest.raises(OverflowError):
        d.update_throughput(-1)
    with pytest.raises(OverflowError):
        d.update_throughput(2**64)
    with pytest.raises(TypeError, match="^argument 'metrics'"):
        d.update_health_metrics(Caps())


def test_allocate_and_release():
    d = available(Type.GPU)
    assert d.allocate("a1") is True
    assert (int(d.status()), d.get_allocation_id(), d.is_allocated(), d.is_available()) == (2, "a1", True, False)
    assert d.allocate("a2") is False and d.get_allocation_id() == "a1"
    d.release()
    assert (int(d.status()), d.get_allocation_id(), d.is_available()) == (1, None, True)
    assert d.allocate(allocation_id="a3") is True


def test_allocation_refused_and_release_by_status():
    busy = Device("d", Type.CPU)
    busy.set_status(Status.Busy)
    assert busy.allocate("a") is False and busy.get_allocation_id() is None
    busy.release()
    assert int(busy.status()) == 1  # Busy becomes Available even without an allocation
    held = available(Type.CPU)
    held.allocate("a")
    held.set_status(Status.Allocated)
    held.release()
    assert (int(held.status()), held.get_allocation_id()) == (7, None)
    assert Device("d", Type.CPU).allocate("a") is False  # Unknown


def test_tags_group_metadata_and_location():
    d = Device("d", Type.Sensor)
    for tag in ["a", "b", "a", "A"]:
        d.add_tag(tag)
    assert d.tags() == ["a", "b", "A"]
    assert (d.has_tag("a"), d.has_tag("B")) == (True, False)
    assert d.remove_tag("a") is True and d.remove_tag("a") is False
    assert d.tags() == ["b", "A"]
    d.tags().append("x")
    assert d.tags() == ["b", "A"]
    d.set_group("rack-1")
    assert d.group() == "rack-1"
    d.set_group(None)
    assert d.group() is None
    d.add_metadata("zone", "a")
    d.add_metadata("zone", "b")
    d.add_metadata(key="", value="")
    assert d.metadata() == {"zone": "b", "": ""}
    d.set_location("lab")
    with pytest.raises(TypeError, match="^argument 'location'"):
        d.set_location(None)


def test_with_capabilities_copies_the_whole_device():
    d = available(Type.GPU)
    d.add_tag("t")
    copy = d.with_capabilities(Caps().with_memory_gb(8.0))
    assert copy is not d
    assert (copy.id(), copy.name(), int(copy.status()), copy.tags()) == (d.id(), d.name(), 1, ["t"])
    assert copy.capabilities().get_memory_gb() == 8.0
    assert d.capabilities().get_memory_gb() is None
    copy.allocate("a")
    assert d.is_available()


@pytest.mark.parametrize("call, message", [
    (lambda: Device("d", 0), "argument 'device_type': 'int' object cannot be converted to 'ZOLKDeviceType'"),
    (lambda: Device(b"d", Type.CPU), "argument 'name': 'bytes' object cannot be converted to 'str'"),
    (lambda: Device("d"), "ZOLKDevice() missing required argument 'device_type' (pos 2)"),
    (lambda: Device("d", Type.CPU).set_status(1),
     "argument 'status': 'int' object cannot be converted to 'ZOLKDeviceStatus'"),
    (lambda: Device("d", Type.CPU).with_capabilities({}),
     "argument 'capabilities': 'dict' object cannot be converted to 'ZOLKDeviceCapabilities'"),
    (lambda: Device("d", Type.CPU).add_tag(None), "argument 'tag': 'NoneType' object cannot be converted to 'str'"),
])
def test_device_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---- settings ----

def test_settings_take_no_arguments_and_make_new_records():
    for cls in [zolk.ZOLKDeviceControlConfig, zolk.ZOLKDeviceConfig, zolk.ZOLKDeviceSchedulingConfig]:
        assert cls.default_config() is not cls.default_config()
        assert [a for a in dir(cls()) if not a.startswith("__")] == ["default_config"]
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(TypeError):
            cls.default_config(True)
    assert zolk.ZOLKDeviceControlConfig.__doc__ == "Configuration for device control module"
    assert zolk.ZOLKDeviceControlConfig.__text_signature__ == "()"


def test_network_device_info():
    assert type(zolk.NetworkDeviceInfo("", "", "")) is zolk.NetworkDeviceInfo
    assert type(zolk.NetworkDeviceInfo.default_info(id="n1", device_type="printer", source="mdns")) \
        is zolk.NetworkDeviceInfo
    with pytest.raises(TypeError, match="^argument 'source'"):
        zolk.NetworkDeviceInfo("n1", "printer", 3)
    with pytest.raises(TypeError, match="missing required argument 'source'"):
        zolk.NetworkDeviceInfo.default_info("n1", "printer")


# ---- requests, weights, affinity ----

def test_request_defaults_and_text():
    q = Request("r1", Type.GPU, Caps())
    assert (q.request_id(), int(q.device_type()), q.priority(), q.timeout_secs()) == ("r1", 1, 5, 60)
    assert (q.sla_class(), q.resource_weights(), q.affinity(), q.anti_affinity()) == (None, None, None, None)
    assert str(q) == "ZOLKResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    q = Request(request_id="r2", device_type=Type.Storage, required_capabilities=Caps(), priority=0,
                timeout_secs=2**64 - 1)
    assert str(q) == f"ZOLKResourceRequest(id: r2, type: Storage, priority: 0, timeout: {2**64 - 1}s)"


@pytest.mark.parametrize("setter, getter, good, bad", [
    ("set_priority", "priority", [0, 255], [256, -1]),
    ("set_timeout_secs", "timeout_secs", [0, 2**64 - 1], [2**64, -1]),
])
def test_request_integer_setters_refuse_out_of_range_values(setter, getter, good, bad):
    q = Request("r", Type.CPU, Caps())
    for value in good:
        getattr(q, setter)(value)
        assert getattr(q, getter)() == value
    for value in bad:
        with pytest.raises(OverflowError):
            getattr(q, setter)(value)
        assert getattr(q, getter)() == good[-1]
    with pytest.raises(TypeError, match=f"^argument '{getter}'"):
        getattr(q, setter)(1.0)


def test_request_constructor_conversions():
    with pytest.raises(OverflowError):
        Request("r", Type.CPU, Caps(), priority=256)
    with pytest.raises(TypeError, match="^argument 'device_type'"):
        Request("r", 1, Caps())
    with pytest.raises(TypeError, match="^argument 'required_capabilities'"):
        Request("r", Type.CPU, None)
    with pytest.raises(TypeError, match="^argument 'request_id'"):
        Request(None, Type.CPU, Caps())


def test_request_preferences_are_copies_in_and_out():
    q = Request("r", Type.CPU, Caps())
    q.set_sla_class(Sla.Low)
    assert int(q.sla_class()) == 3 and q.sla_class() is not Sla.Low
    q.set_sla_class(None)
    assert q.sla_class() is None
    weights = Weights(2.0)
    q.set_resource_weights(weights)
    weights.set_memory_weight(7.0)
    held = q.resource_weights()
    assert (held.compute_weight(), held.memory_weight(), held.storage_weight(), held.bandwidth_weight()) == \
        (2.0, 1.0, 1.0, 1.0)
    held.set_compute_weight(9.0)
    assert q.resource_weights().compute_weight() == 2.0
    q.set_affinity(zolk.ZOLKAffinityRules())
    q.set_anti_affinity(anti_affinity=zolk.ZOLKAffinityRules.default_rules())
    assert str(q.affinity()) == str(q.anti_affinity()) == "ZOLKAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    q.set_affinity(None)
    assert q.affinity() is None
    for setter, name in [("set_sla_class", "sla_class"), ("set_resource_weights", "resource_weights"),
                         ("set_affinity", "affinity"), ("set_anti_affinity", "anti_affinity")]:
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            getattr(q, setter)(1)
    assert q.anti_affinity() is not None


@pytest.mark.parametrize("weights, text", [
    ((), "compute: 1, memory: 1, storage: 1, bandwidth: 1"),
    ((1.0, 0.5), "compute: 1, memory: 0.5, storage: 1, bandwidth: 1"),
    ((-2.0, NAN, math.inf, -math.inf), "compute: -2, memory: NaN, storage: inf, bandwidth: -inf"),
    ((1e21, 1e-7, 0.1, 123456.789), "compute: 1000000000000000000000, memory: 0.0000001, storage: 0.1, "
                                    "bandwidth: 123456.789"),
    ((3,), "compute: 3, memory: 1, storage: 1, bandwidth: 1"),
])
def test_weights_text(weights, text):
    assert str(Weights(*weights)) == f"ZOLKResourceWeights({text})"


def test_weights_accessors_and_conversions():
    w = Weights(bandwidth_weight=4.0)
    assert (w.compute_weight(), w.bandwidth_weight()) == (1.0, 4.0)
    w.set_storage_weight(weight=-1.5)
    assert w.storage_weight() == -1.5
    assert str(Weights.default_weights()) == "ZOLKResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"
    with pytest.raises(TypeError, match="^argument 'weight'"):
        w.set_compute_weight("1")
    with pytest.raises(TypeError, match="^argument 'memory_weight'"):
        Weights(1.0, None)
    assert repr(w).startswith("<ZOLKResourceWeights object at ")


def test_affinity_labels_are_empty_dicts():
    rules = zolk.ZOLKAffinityRules()
    assert (rules.required_labels(), rules.preferred_labels(), rules.forbidden_labels()) == ({}, {}, {})
    assert rules.required_labels() is not rules.required_labels()


# ---- allocations ----

def test_allocation_times_and_text():
    q = Request("r1", Type.GPU, Caps())
    a = Allocation("a1", "dev-7", "GPU-8-GB", q)
    assert (a.allocation_id(), a.device_id(), a.device_name()) == ("a1", "dev-7", "GPU-8-GB")
    assert RFC3339.match(a.allocated_at()) and RFC3339.match(a.expires_at())
    assert parse_rfc3339(a.expires_at()) - parse_rfc3339(a.allocated_at()) == 60 * 10**9
    assert abs(parse_rfc3339(a.allocated_at()) - time.time_ns()) < 5 * 10**9
    assert a.remaining_time() == 59 and a.is_expired() is False
    text = str(a)
    assert text.startswith("ZOLKResourceAllocation(id: a1, device: GPU-8-GB (dev-7), expires: ")
    display = text[len("ZOLKResourceAllocation(id: a1, device: GPU-8-GB (dev-7), expires: "):-1]
    assert display == a.expires_at().replace("T", " ").replace("+00:00", " UTC")
    assert text.endswith(" UTC)")


def test_allocation_keeps_its_own_copy_of_the_request():
    q = Request("r1", Type.GPU, Caps())
    a = Allocation(allocation_id="a", device_id="d", device_name="n", request=q)
    expiry = a.expires_at()
    q.set_timeout_secs(5)
    q.set_resource_weights(Weights(3.0))
    assert a.expires_at() == expiry
    assert (a.request().timeout_secs(), a.request().resource_weights()) == (60, None)
    a.request().set_priority(1)
    assert a.request().priority() == 5


def test_allocation_with_zero_timeout_expires_as_soon_as_the_clock_moves():
    a = Allocation("a", "d", "n", Request("r", Type.CPU, Caps(), timeout_secs=0))
    assert a.allocated_at() == a.expires_at()
    time.sleep(0.002)
    assert a.is_expired() is True
    assert a.remaining_time() == 0


@pytest.mark.parametrize("timeout", [9_223_372_036_854_775, 2**63, 2**64 - 1, 10**12])
def test_allocation_whose_expiry_does_not_fit_is_not_made(timeout):
    q = Request("r", Type.CPU, Caps(), timeout_secs=timeout)
    with pytest.raises(OverflowError) as e:
        Allocation("a", "d", "n", q)
    assert str(e.value) == "Allocation expiry out of range"


def test_allocation_converts_its_arguments_in_order():
    with pytest.raises(TypeError, match="^argument 'device_id'"):
        Allocation("a", 1, 2, None)
    with pytest.raises(TypeError, match="^argument 'request'"):
        Allocation("a", "d", "n", Caps())


# ---- scheduling vocabulary ----

def test_scheduler_and_scheduling_settings_are_empty_shells():
    scheduler = DEV.ZOLKResourceScheduler()
    assert [a for a in dir(scheduler) if not a.startswith("__")] == []
    with pytest.raises(TypeError):
        DEV.ZOLKResourceScheduler(1)
    assert str(inspect.signature(zolk.ZOLKDeviceSchedulingConfig)) == "()"
    assert zolk.ZOLKDeviceControlModule.get_config.__text_signature__ == "($self)"


# ---- resource pools ----

PoolConfig = zolk.ZOLKResourcePoolConfig


def pool_values(c):
    return (c.name, int(c.device_type), c.max_concurrent_allocations, c.allocation_timeout_secs,
            c.health_check_interval_secs)


def test_pool_config_defaults_and_factory():
    assert pool_values(PoolConfig()) == ("default_pool", 0, 10, 60, 30)
    assert pool_values(PoolConfig.py_new_with_name("gpus", Type.GPU)) == ("gpus", 1, 10, 60, 30)
    assert pool_values(PoolConfig.py_new_with_name(device_type=Type.GPU, name="")) == ("", 1, 10, 60, 30)
    assert PoolConfig.py_new_with_name.__text_signature__ == "(name, device_type)"
    assert PoolConfig.__doc__.startswith("Configuration for a resource pool\n\n")
    assert PoolConfig.__text_signature__ == "()"
    assert PoolConfig.max_concurrent_allocations.__doc__ == "Maximum number of concurrent allocations allowed"
    with pytest.raises(TypeError):
        PoolConfig.py_new_with_name("x", Type.GPU, size=1)
    with pytest.raises(TypeError, match="^argument 'device_type'"):
        PoolConfig.py_new_with_name("x", 0)


def test_pool_config_assignments():
    c = PoolConfig()
    c.name, c.max_concurrent_allocations, c.allocation_timeout_secs, c.health_check_interval_secs = "", 0, 0, 0
    kind = Type.Network
    c.device_type = kind
    assert pool_values(c) == ("", 4, 0, 0, 0)
    assert c.device_type is not kind
    c.allocation_timeout_secs = 60
    with pytest.raises(OverflowError):
        c.allocation_timeout_secs = -1
    with pytest.raises(OverflowError):
        c.health_check_interval_secs = 2**64
    with pytest.raises(TypeError, match="^argument 'max_concurrent_allocations'"):
        c.max_concurrent_allocations = 2.5
    with pytest.raises(TypeError, match="^argument 'name'"):
        c.name = None
    with pytest.raises(TypeError, match="^argument 'device_type'"):
        c.device_type = 0
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.name
    assert pool_values(c) == ("", 4, 0, 60, 0)


def test_pool_manager_and_pool():
    manager = zolk.ZOLKResourcePoolManager()
    assert [a for a in dir(manager) if not a.startswith("__")] == []
    with pytest.raises(TypeError):
        zolk.ZOLKResourcePoolManager(1)
    assert zolk.ZOLKResourcePool.__doc__ == "Resource pool for managing multiple similar devices"


# ---- pool statistics ----

Stats = zolk.ZOLKResourcePoolStatistics
INT_FIELDS = ["total_devices", "available_devices", "allocated_devices", "total_compute_units", "total_error_count"]
FLOAT_FIELDS = ["utilization_rate", "total_memory_gb", "total_storage_gb", "total_bandwidth_gbps",
                "average_health_score", "average_response_time_ms", "average_network_latency_ms", "average_disk_iops",
                "average_battery_level_percent", "average_cpu_usage_percent", "average_memory_usage_percent",
                "average_temperature_celsius", "average_throughput", "average_uptime_seconds"]


def test_statistics_defaults():
    s = Stats()
    assert all(getattr(s, f) == 0 and type(getattr(s, f)) is int for f in INT_FIELDS)
    assert all(getattr(s, f) == 0.0 and type(getattr(s, f)) is float for f in FLOAT_FIELDS)
    assert (int(s.device_type), s.status_distribution, s.connection_pool_stats) == (0, {}, None)
    assert Stats.total_devices.__doc__ == "Total number of devices in the pool"
    assert Stats.average_disk_iops.__doc__ == "Average disk IOPS (for storage devices)"
    with pytest.raises(TypeError):
        Stats(1)


def test_statistics_numbers_are_stored_without_checks():
    s = Stats()
    s.utilization_rate, s.average_temperature_celsius, s.average_health_score = 1.5, -3.0, 3
    assert (s.utilization_rate, s.average_temperature_celsius, s.average_health_score) == (1.5, -3.0, 3.0)
    assert type(s.average_health_score) is float
    s.average_throughput = NAN
    assert math.isnan(s.average_throughput)
    s.total_error_count = 2**32 - 1
    with pytest.raises(OverflowError):
        s.total_error_count = 2**32
    assert s.total_error_count == 2**32 - 1
    s.total_devices = 2**64 - 1
    with pytest.raises(OverflowError):
        s.total_devices = -1
    with pytest.raises(TypeError, match="^argument 'total_devices'"):
        s.total_devices = 1.0
    with pytest.raises(TypeError, match="^argument 'utilization_rate'"):
        s.utilization_rate = "1"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.total_devices
    assert s.total_devices == 2**64 - 1


def test_status_distribution_round_trip():
    s = Stats()
    s.status_distribution = {Status.Available: 3, Status.Busy: 1}
    first, second = s.status_distribution, s.status_distribution
    assert first is not second
    assert sorted((int(k), v) for k, v in first.items()) == [(1, 3), (2, 1)]
    first.clear()
    assert len(s.status_distribution) == 2
    # Two objects that stand for the same member: the later one's count is kept.
    d = Device("d", Type.CPU)
    d.set_status(Status.Busy)
    s.status_distribution = {Status.Busy: 1, d.status(): 2}
    assert [(int(k), v) for k, v in s.status_distribution.items()] == [(2, 2)]


def test_status_distribution_refusals_keep_the_previous_map():
    s = Stats()
    s.status_distribution = {Status.Error: 2}
    for bad, error in [({"Error": 1}, TypeError), ({Status.Error: 1.0}, TypeError), ([], TypeError),
                       ({Status.Busy: 1, Status.Error: -1}, OverflowError), ({Status.Error: 2**64}, OverflowError)]:
        with pytest.raises(error):
            s.status_distribution = bad
        assert [(int(k), v) for k, v in s.status_distribution.items()] == [(3, 2)]
    s.status_distribution = {}
    assert s.status_distribution == {}


def test_connection_pool_stats_take_none_or_their_own_class():
    s = Stats()
    s.connection_pool_stats = None
    assert s.connection_pool_stats is None
    with pytest.raises(TypeError, match="^argument 'connection_pool_stats'"):
        s.connection_pool_stats = Stats()
    assert zolk.ZOLKConnectionPoolStatistics.last_health_check_secs.__doc__ == \
        "Last health check timestamp (seconds since Unix epoch)"


# ---- discovery result ----

def test_empty_discovery_result():
    r = zolk.ZOLKDiscoveryResult()
    assert str(r) == "ZOLKDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
    assert str(zolk.ZOLKDiscoveryResult.default_result()) == str(r)
    assert (r.discovered_devices_impl(), r.updated_devices_impl(), r.removed_devices_impl(),
            r.total_devices_impl()) == ([], [], [], 0)
    assert r.discovered_devices_impl() is not r.discovered_devices_impl()
    assert zolk.ZOLKDiscoveryResult.total_devices_impl.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        r.total_devices_impl(1)


# ---- controller ----

Controller = zolk.ZOLKDeviceController
U32 = 2**32


def populated(minimum):
    """A controller that discovery has filled with at least `minimum` devices, all refreshed
    to Available by a later run (mock devices carry zero readings)."""
    c = Controller()
    for _ in range(100_000):
        if c.device_count() >= minimum:
            break
        c.discover_devices()
    while c.discover_devices().discovered_devices_impl():
        pass
    return c


def selection_score(d):
    caps = d.capabilities()
    score = 100 * d.health_score()
    if caps.get_compute_units() is not None:
        score += caps.get_compute_units() % U32
    for amount, factor in ((caps.get_memory_gb(), 10), (caps.get_storage_gb(), 5), (caps.get_bandwidth_gbps(), 20)):
        if amount is not None:
            score += min(max(math.trunc(amount * factor), 0), U32 - 1)
    return score % U32


@pytest.mark.parametrize("make", [Controller, Controller.default_controller])
def test_new_controller_is_empty(make):
    c = make()
    assert (c.device_count(), c.get_all_devices(), c.get_devices_by_type(Type.CPU)) == (0, [], [])
    assert c.find_suitable_device(Type.GPU, Caps()) is None
    assert c.perform_health_checks() == [] and c.get_all_device_health() == {}
    assert c.release_all_devices() is None


@pytest.mark.parametrize("call, message", [
    (lambda c: c.allocate_device("nope", "a1"), "Device allocation failed: Device not found: nope"),
    (lambda c: c.release_device_by_allocation("a1"), "Device release failed: Allocation not found: a1"),
    (lambda c: c.get_device_health("nope"), "Failed to get device health: Device not found: nope"),
])
def test_controller_error_texts(call, message):
    with pytest.raises(RuntimeError) as e:
        call(Controller())
    assert str(e.value) == message


def test_allocation_cycle():
    c = populated(1)
    d = c.get_all_devices()[0]
    assert int(d.status()) == int(Status.Available)
    assert c.allocate_device(d.id(), "job-1") is None
    held = [x for x in c.get_all_devices() if x.id() == d.id()][0]
    assert (int(held.status()), held.get_allocation_id()) == (int(Status.Busy), "job-1")
    assert d.get_allocation_id() is None  # handed-out copies do not follow the registry

    with pytest.raises(RuntimeError) as e:
        c.allocate_device(d.id(), "job-2")
    assert str(e.value) == f"Device allocation failed: Device allocation failed for {d.id()}: Device not available"
    assert [x.id() for x in c.get_devices_by_type(d.device_type()) if x.get_allocation_id() == "job-1"] == [d.id()]
    offered = c.find_suitable_device(d.device_type(), Caps())
    assert offered is None or offered.id() != d.id()

    assert c.release_device_by_allocation("job-1") is None
    freed = [x for x in c.get_all_devices() if x.id() == d.id()][0]
    assert (int(freed.status()), freed.get_allocation_id()) == (int(Status.Available), None)
    with pytest.raises(RuntimeError, match="^Device release failed: Allocation not found: job-1$"):
        c.release_device_by_allocation("job-1")


def test_reused_allocation_id_points_to_the_later_device_until_release_all():
    c = populated(2)
    first, second = c.get_all_devices()[:2]
    c.allocate_device(first.id(), "same")
    c.allocate_device(second.id(), "same")
    c.release_device_by_allocation("same")
    by_id = {d.id(): d for d in c.get_all_devices()}
    assert by_id[first.id()].get_allocation_id() == "same" and by_id[second.id()].get_allocation_id() is None
    c.release_all_devices()
    assert all(d.get_allocation_id() is None and int(d.status()) == int(Status.Available)
               for d in c.get_all_devices())


def test_selection_returns_the_best_scoring_suitable_device():
    c = populated(40)
    requirement = Caps().with_memory_gb(20)
    for kind in [Type.CPU, Type.GPU, Type.Memory, Type.Storage, Type.Network]:
        candidates = [d for d in c.get_devices_by_type(kind) if d.capabilities().meets_requirements(requirement)]
        chosen = c.find_suitable_device(kind, requirement)
        if not candidates:
            assert chosen is None
            continue
        best = max(candidates, key=selection_score)  # max keeps the first of equal scores
        assert chosen.id() == best.id()
        c.allocate_device(best.id(), f"take-{best.id()}")
        again = c.find_suitable_device(kind, requirement)
        assert again is None or again.id() != best.id()


def test_health_scores_are_the_record_scoring_of_the_stored_readings():
    c = populated(5)
    before = {d.id(): d for d in c.get_all_devices()}
    for _ in range(2):
        statuses = {d.id(): d.status() for d in c.get_all_devices()}
        pairs = c.perform_health_checks()
        assert sorted(i for i, _ in pairs) == sorted(before)
        readings = c.get_all_device_health()
        after = {d.id(): d for d in c.get_all_devices()}
        for device_id, score in pairs:
            probe = Device("probe", before[device_id].device_type())
            probe.set_status(statuses[device_id])
            assert score == probe.dynamic_health_score(readings[device_id])
            assert probe.dynamic_health_score(c.get_device_health(device_id)) == score
            expected = (Status.Error if score < 20 else Status.Maintenance if score < 50
                        else Status.Degraded if score < 70 else statuses[device_id])
            assert int(after[device_id].status()) == int(expected)


def test_start_health_checks_only_answers():
    c = Controller()
    assert c.start_health_checks(30) == "Health check task started with interval 30 seconds"
    assert c.start_health_checks(interval_secs=2**64 - 1).endswith(f"{2**64 - 1} seconds")
    with pytest.raises(OverflowError):
        c.start_health_checks(-1)


def test_discovery_on_a_fresh_controller():
    seen_mock = False
    for _ in range(200):
        c = Controller()
        r = c.discover_devices()
        found = r.discovered_devices_impl()
        assert (r.updated_devices_impl(), r.removed_devices_impl()) == ([], [])
        assert r.total_devices_impl() == len(found) == c.device_count() <= 1
        if found:
            seen_mock = True
            d = found[0]
            assert int(d.status()) == int(Status.Unknown)
            n = int(re.fullmatch(r"(CPU|GPU|Memory|Storage|Network)-(\d+)-(cores|GB|TB|Gbps)", d.name()).group(2))
            assert n >= 1
            assert 100 <= d.capabilities().get_compute_units() <= 1099
            assert 1 <= d.capabilities().get_memory_gb() < 65
            refreshed = c.discover_devices().updated_devices_impl()
            assert [x.id() for x in refreshed] == [d.id()] and int(refreshed[0].status()) == int(Status.Available)
    assert seen_mock  # about one run in twenty registers one


def test_discover_system_devices():
    c = Controller()
    assert c.discover_system_devices(zolk.ZOLKDeviceControlConfig()) is None
    assert c.device_count() == 0
    with pytest.raises(TypeError, match="config"):
        c.discover_system_devices({})
    assert Controller.discover_devices.__text_signature__ == "($self)"
    assert Controller.discover_system_devices.__text_signature__ == "($self, config)"


@pytest.mark.parametrize("call, message", [
    (lambda c: c.device_count("x"), None),
    (lambda c: c.allocate_device(1, "a"), "device_id"),
    (lambda c: c.allocate_device("d", None), "allocation_id"),
    (lambda c: c.get_devices_by_type("CPU"), "device_type"),
    (lambda c: c.find_suitable_device(Type.CPU, {}), "requirements"),
])
def test_controller_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(Controller())
    if message:
        assert message in str(e.value)


def test_blocking_controller_calls_are_refused_inside_a_lifecycle(project):
    c = Controller()
    messages = []

    def callback():
        for call in (lambda: c.allocate_device("d", "a"), c.discover_devices, c.perform_health_checks):
            try:
                call()
            except RuntimeError as e:
                messages.append(str(e))
        messages.append(c.device_count())

    zolk.ZOLKAppBuilder().py_build().py_run(callback)
    # The refusal reads as for every blocking call, without the method's failure prefix.
    assert [m.startswith("Cannot block the current thread from within a runtime. ") for m in messages[:3]] == [True] * 3
    assert messages[3] == 0


def test_health_pass_moves_an_allocated_device_and_release_keeps_that_status():
    c = populated(1)
    d = c.get_all_devices()[0]
    c.allocate_device(d.id(), "held")
    for _ in range(200):  # a Busy device scores below 70 in most passes
        c.perform_health_checks()
        now = [x for x in c.get_all_devices() if x.id() == d.id()][0]
        if int(now.status()) != int(Status.Busy):
            break
    assert now.get_allocation_id() == "held"
    moved = int(now.status())
    assert moved in (int(Status.Degraded), int(Status.Maintenance), int(Status.Error))
    c.release_device_by_allocation("held")
    after = [x for x in c.get_all_devices() if x.id() == d.id()][0]
    assert (int(after.status()), after.get_allocation_id()) == (moved, None)

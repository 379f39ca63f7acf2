"""ZOLKError values and their variant classes, and ZOLKLockError."""
import inspect

import pytest

import zolk

E = zolk.ZOLKError

VARIANTS = [
    "Io", "Serde", "Config", "Hook", "Prometheus", "ServiceMesh", "InvalidState", "InvalidInput",
    "SecurityViolation", "DeviceNotFound", "DeviceAllocationFailed", "AllocationNotFound",
    "ModuleNotFound", "ModuleInitFailed", "ModuleStartFailed", "ModuleShutdownFailed",
    "CircularDependency", "MissingDependency", "Other", "ExternalError", "PoolError", "DeviceError",
    "RedisError", "HttpClientError", "TomlError", "YamlError", "Queue", "FrameError",
]
PREDICATES = [
    "is_io", "is_serde", "is_config", "is_hook", "is_prometheus", "is_service_mesh", "is_invalid_state",
    "is_invalid_input", "is_security_violation", "is_device_not_found", "is_device_allocation_failed",
    "is_allocation_not_found", "is_module_not_found", "is_module_init_failed", "is_module_start_failed",
    "is_module_shutdown_failed", "is_circular_dependency", "is_missing_dependency", "is_other",
    "is_external_error", "is_pool_error", "is_device_error", "is_redis_error", "is_http_client_error",
    "is_toml_error", "is_yaml_error", "is_queue",
]


def true_predicates(err):
    return [p for p in PREDICATES if getattr(err, p)()]


def test_variant_classes_are_attributes_of_the_base_and_nowhere_else():
    for name in VARIANTS:
        cls = getattr(E, name)
        assert cls.__name__ == f"ZOLKError_{name}"
        assert cls.__module__ == "builtins"
        assert cls.__bases__ == (E,)
        assert not hasattr(zolk, cls.__name__)
    assert E.__bases__ == (object,)
    assert E.__doc__.startswith("Core error type for ZOLK.")


@pytest.mark.parametrize("factory, cls, display", [
    ("from_str", "Other", "m"),
    ("io", "Io", "IO error: m"),
    ("serde", "Serde", "Serialization error: m"),
    ("config", "Config", "Configuration error: m"),
    ("hook", "Hook", "Hook error: m"),
])
def test_factories_build_their_variant(factory, cls, display):
    err = getattr(E, factory)("m")
    assert type(err) is getattr(E, cls)
    assert err._0 == "m"
    assert str(err) == display
    assert true_predicates(err) == [PREDICATES[VARIANTS.index(cls)]]
    assert getattr(err, factory)("x")._0 == "x"  # factories work on objects too


@pytest.mark.parametrize("err, display, debug", [
    (E.from_str(""), "", 'Other("")'),
    (E.io('say "hi"\n'), 'IO error: say "hi"\n', 'Io("say \\"hi\\"\\n")'),
    (E.CircularDependency(["a", "b", "a"]), "Circular dependency detected: a -> b -> a",
     'CircularDependency { modules: ["a", "b", "a"] }'),
    (E.CircularDependency([]), "Circular dependency detected: ", "CircularDependency { modules: [] }"),
    (E.CircularDependency(("solo",)), "Circular dependency detected: solo", 'CircularDependency { modules: ["solo"] }'),
    (E.MissingDependency("api", "db"), "Module api depends on missing module: db",
     'MissingDependency { module_name: "api", dependency: "db" }'),
    (E.ModuleInitFailed("m", "tab\there"), "Module initialization failed for m: tab\there",
     'ModuleInitFailed { module_name: "m", reason: "tab\\there" }'),
    (E.io("no\u00a0break\u2003em\ue000"), "IO error: no\u00a0break\u2003em\ue000",
     'Io("no\\u{a0}break\\u{2003}em\\u{e000}")'),
])
def test_display_and_debug_texts(err, display, debug):
    assert str(err) == display
    assert repr(err) == debug


def test_frame_error_has_no_predicate():
    err = E.FrameError("x")
    assert not hasattr(err, "is_frame_error")
    assert true_predicates(err) == []
    assert str(err) == "Frame error: x"


def test_positional_variant_is_a_one_item_sequence():
    err = E.io("disk")
    assert len(err) == 1 and err[0] == "disk" == err._0
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        err[1]
    with pytest.raises(OverflowError):
        err[-1]
    with pytest.raises(TypeError, match="argument 'idx'"):
        err["0"]


def test_named_variant_fields_and_no_sequence_protocol():
    err = E.DeviceAllocationFailed(device_id="gpu0", reason="busy")
    assert (err.device_id, err.reason) == ("gpu0", "busy")
    with pytest.raises(TypeError):
        len(E.DeviceNotFound("d"))
    with pytest.raises(TypeError):
        E.DeviceNotFound("d")[0]


def test_modules_list_is_copied_each_read():
    err = E.CircularDependency(["a", "b"])
    first = err.modules
    first.append("c")
    assert err.modules == ["a", "b"]
    with pytest.raises(TypeError, match="argument 'modules'"):
        E.CircularDependency("ab")
    with pytest.raises(TypeError, match="argument 'modules'"):
        E.CircularDependency(["a", 1])


def test_match_binds_fields_through_match_args():
    match E.ModuleInitFailed("cache", "no redis"):
        case E.ModuleInitFailed(name, reason):
            assert (name, reason) == ("cache", "no redis")
        case _:
            pytest.fail("no match")
    match E.io("x"):
        case E.Io(text):
            assert text == "x"
    assert E.Io.__match_args__ == ("_0",)
    assert E.MissingDependency.__match_args__ == ("module_name", "dependency")


def test_objects_are_immutable_values_with_identity_equality():
    a, b = E.io("x"), E.io("x")
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b
    with pytest.raises(AttributeError):
        a._0 = "y"
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del a._0


@pytest.mark.parametrize("call", [
    lambda: E(),
    lambda: E.Io(),
    lambda: E.Io("a", "b"),
    lambda: E.Io(1),
    lambda: E.Io(text="a"),
    lambda: E.from_str(None),
])
def test_bad_construction_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments_and_signatures():
    assert E.MissingDependency(module_name="a", dependency="b").dependency == "b"
    assert E.Io(_0="x")._0 == "x"
    assert str(inspect.signature(E.MissingDependency)) == "(module_name, dependency)"
    assert str(inspect.signature(E.from_str)) == "(message)"
    assert str(inspect.signature(E.io("x").is_io)) == "()"
    assert E.Io.__text_signature__ == "(_0)"


def test_variant_classes_are_final():
    with pytest.raises(TypeError):
        class Sub(E.Io):  # noqa: F841
            pass

    class Open(E):  # the base accepts subclasses
        pass


def test_lock_error_texts_and_flag():
    L = zolk.ZOLKLockError
    assert str(L.create_from_context("x")) == "Lock acquisition failed: x"
    poisoned = L.create_poisoned('a "q"')
    assert str(poisoned) == 'Lock poisoned during acquisition: a "q"'
    assert repr(poisoned) == 'ZOLKLockError { context: "a \\"q\\"", is_poisoned: true }'
    made = L(context="c", is_poisoned=False)
    assert (made.context, made.is_poisoned) == ("c", False)
    assert repr(made) == 'ZOLKLockError { context: "c", is_poisoned: false }'
    with pytest.raises(TypeError, match="^argument 'is_poisoned': "):
        L("c", 1)
    with pytest.raises(TypeError, match="^argument 'context': "):
        L(b"c", True)
    assert L.__doc__.startswith("Specialized error type for lock-related failures.")

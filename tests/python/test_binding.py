"""The binding toolkit's contract, seen through real classes: argument binding and its
TypeError texts, strict converters, descriptors and signatures."""
import gc
import inspect
import weakref

import pytest

import zolk


class Index:
    """An int-like object: accepted wherever an int is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, message", [
    (lambda: zolk.ZOLKLockError("c"), "ZOLKLockError() missing required argument 'is_poisoned' (pos 2)"),
    (lambda: zolk.ZOLKLockError("c", True, 3), "ZOLKLockError() takes at most 2 positional arguments (3 given)"),
    (lambda: zolk.ZOLKLockError("c", True, extra=1), "ZOLKLockError() got an unexpected keyword argument 'extra'"),
    (lambda: zolk.ZOLKLockError("c", context="d"), "ZOLKLockError() got multiple values for argument 'context'"),
    (lambda: zolk.ZOLKLogConfig().set_level(), "set_level() missing required argument 'level' (pos 1)"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("method, value, error, message", [
    ("set_console_enabled", 1, TypeError, "argument 'enabled': 'int' object cannot be converted to 'bool'"),
    ("set_console_enabled", None, TypeError, "argument 'enabled': 'NoneType' object cannot be converted to 'bool'"),
    ("set_file_name", b"x", TypeError, "argument 'file_name': 'bytes' object cannot be converted to 'str'"),
    ("set_max_bytes", 1.5, TypeError, "argument 'max_bytes': 'float' object cannot be converted to 'int'"),
    ("set_max_bytes", "1", TypeError, "argument 'max_bytes': 'str' object cannot be converted to 'int'"),
    ("set_max_bytes", -1, OverflowError, "can't convert negative int to unsigned"),
    ("set_max_bytes", 2**64, OverflowError, "int too big to convert"),
    ("set_sampling_default", "0.5", TypeError, "argument 'sampling_default': 'str' object cannot be converted to 'float'"),
])
def test_strict_converters(method, value, error, message):
    with pytest.raises(error) as err:
        getattr(zolk.ZOLKLogConfig(), method)(value)
    assert str(err.value) == message


def test_converters_accept_what_they_should():
    config = zolk.ZOLKLogConfig()
    config.set_max_bytes(Index(7))
    assert config.get_max_bytes() == 7
    config.set_max_bytes(2**64 - 1)
    assert config.get_max_bytes() == 2**64 - 1
    config.set_sampling_default(1)  # an int is a valid float
    assert config.get_sampling_default() == 1.0
    config.set_file_name(file_name="keyword.log")
    assert config.get_file_name() == "keyword.log"


def test_sequences_of_text_refuse_a_bare_str_and_bad_items():
    module = zolk.ZOLKPythonServiceModule("m")
    module.dependencies = ("a", "b")
    module.dependencies = ["x"]
    for bad, fragment in [("ab", "'str' object cannot be converted to 'Sequence'"),
                          (["a", 1], "'int' object cannot be converted to 'str'"),
                          (5, "'int' object cannot be converted to 'Sequence'")]:
        with pytest.raises(TypeError) as err:
            module.dependencies = bad
        assert str(err.value) == f"argument 'dependencies': {fragment}"
    assert module.dependencies == ["x"]


def test_methods_are_descriptors_bound_like_builtins():
    config = zolk.ZOLKLogConfig()
    method = zolk.ZOLKLogConfig.set_level
    assert method.__name__ == "set_level"
    assert method.__qualname__ == "ZOLKLogConfig.set_level"
    assert method.__text_signature__ == "($self, level)"
    assert str(inspect.signature(method)) == "(self, /, level)"
    assert str(inspect.signature(config.set_level)) == "(level)"
    assert config.set_level.__self__ is config
    method(config, "debug")
    assert config.get_level() == "debug"
    with pytest.raises(TypeError, match="doesn't apply to a 'ZOLKError_Io' object"):
        method(zolk.ZOLKError.io("x"), "debug")


def test_a_method_taken_as_a_value_behaves_like_a_builtins_bound_method():
    config, other = zolk.ZOLKLogConfig(), zolk.ZOLKLogConfig()
    bound = config.set_level
    assert type(bound) is not type(zolk.ZOLKLogConfig.set_level)
    assert (bound.__name__, bound.__qualname__) == ("set_level", "ZOLKLogConfig.set_level")
    assert bound.__self__ is config
    assert bound.__text_signature__ == "($self, level)"
    assert bound.__doc__ == zolk.ZOLKLogConfig.set_level.__doc__
    assert str(inspect.signature(bound)) == "(level)"
    assert repr(bound) == f"<built-in method set_level of ZOLKLogConfig object at {hex(id(config))}>"
    assert bound == config.set_level and hash(bound) == hash(config.set_level)
    assert bound != other.set_level and bound != config.get_level
    assert bound.__get__(other) is bound  # already bound, as a builtin's bound method stays
    assert bound.__reduce__() == (getattr, (config, "set_level"))
    assert config in gc.get_referents(bound) and weakref.ref(bound)() is bound
    bound(level="warn")
    assert config.get_level() == "warn"
    store = zolk.ZOLKConfig()
    store.set("a", "2")
    store.set("b", "1")
    assert sorted(["a", "b"], key=store.get) == ["b", "a"]


@pytest.mark.parametrize("call, message", [
    (lambda b: b(), "set_level() missing required argument 'level' (pos 1)"),
    (lambda b: b("a", "b"), "set_level() takes at most 1 positional argument (2 given)"),
    (lambda b: b(lvl="a"), "set_level() got an unexpected keyword argument 'lvl'"),
    (lambda b: b("a", level="b"), "set_level() got multiple values for argument 'level'"),
    (lambda b: b(1), "argument 'level': 'int' object cannot be converted to 'str'"),
    (lambda b: zolk.ZOLKLogConfig.set_level.__get__(zolk.ZOLKError.io("x")),
     "descriptor 'set_level' for 'ZOLKLogConfig' objects doesn't apply to a 'ZOLKError_Io' object"),
])
def test_a_bound_method_raises_the_descriptors_type_errors(call, message):
    with pytest.raises(TypeError) as err:
        call(zolk.ZOLKLogConfig().set_level)
    assert str(err.value) == message


def test_a_bound_method_keeps_its_object_alive():
    store = zolk.ZOLKConfig()
    store.set("k", "v")
    get = store.get
    del store
    assert list(map(get, ["k", "missing"])) == ["v", None]


def test_class_signatures_and_instantiation_rules():
    assert str(inspect.signature(zolk.ZOLKLockError)) == "(context, is_poisoned)"
    assert str(inspect.signature(zolk.ZOLKLogConfig)) == "()"
    assert repr(zolk.ZOLKLogConfig) == "<class 'ZOLKLogConfig'>"
    with pytest.raises(TypeError, match="cannot create 'ZOLKHookEvent' instances"):
        zolk.ZOLKHookEvent()
    with pytest.raises(TypeError):
        type("Sub", (zolk.ZOLKLogConfig,), {})


def test_classes_cannot_be_monkeypatched():
    with pytest.raises(TypeError):
        zolk.ZOLKLogConfig.extra = 1
    with pytest.raises(AttributeError):
        zolk.ZOLKLogConfig().extra = 1


def test_properties_refuse_deletion_and_name_the_property_in_type_errors():
    module = zolk.ZOLKPythonServiceModule("m")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del module.name
    with pytest.raises(TypeError, match="^argument 'is_critical': 'int' object cannot be converted to 'bool'$"):
        module.is_critical = 1


def test_a_list_changed_while_its_items_convert_is_read_as_it_was(tmp_path):
    data = []

    class Emptying:
        def __index__(self):
            data.clear()  # frees the list's item array while the items are being read
            return 1

    data[:] = [Emptying()] + [Index(2) for _ in range(1000)]
    fs = zolk.ZOLKFileSystem(str(tmp_path))
    target = tmp_path / "out.bin"
    fs.atomic_write_bytes(str(target), data)
    assert target.read_bytes() == bytes([1] + [2] * 1000)


def _declaration():
    m = zolk.ZOLKPythonServiceModule("kept")
    m.dependencies = ["a", "b"]
    return m, lambda: (m.name, m.dependencies)


def _health_result():
    r = zolk.ZOLKHealthCheckResult("db", zolk.ZOLKHealthStatus.Degraded, "slow")
    return r, lambda: (r.name, r.message)


@pytest.mark.parametrize("make, take", [
    (_declaration, lambda items: zolk.ZOLKAppBuilder().py_with_modules(items)),
    (_health_result, lambda items: zolk.ZOLKHealthReport.from_results(items)),
])
def test_objects_in_a_sequence_argument_keep_their_values(make, take):
    obj, read = make()
    before = read()
    take([obj, obj])  # the same object twice: each element is a copy of it
    assert read() == before

"""The binding toolkit's contract, seen through real classes: argument binding and its
TypeError texts, strict converters, descriptors and signatures."""
import inspect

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


def test_objects_given_in_a_list_keep_their_values():
    result = zolk.ZOLKHealthCheckResult("db", zolk.ZOLKHealthStatus.Degraded, "slow")
    report = zolk.ZOLKHealthReport.from_results([result])
    assert report.degraded_count == 1
    assert (result.name, result.message) == ("db", "slow")
    module = zolk.ZOLKPythonServiceModule("svc")
    module.dependencies = ["base"]
    zolk.ZOLKAppBuilder().py_with_modules([module])
    assert (module.name, module.dependencies) == ("svc", ["base"])


class Shrinking:
    """An int-like item whose conversion empties the list that holds it."""

    def __init__(self, items):
        self.items = items

    def __index__(self):
        self.items.clear()
        return 5


def test_a_list_changed_by_its_own_items_is_read_as_the_interpreter_reads_it(tmp_path):
    items = []
    items += [Shrinking(items), 1, 2, 3, 4, 5, 6, 7]
    target = tmp_path / "out.bin"
    zolk.ZOLKFileSystem(str(tmp_path)).atomic_write_bytes(str(target), items)
    items += [Shrinking(items), 1, 2, 3, 4, 5, 6, 7]
    assert target.read_bytes() == bytes(items) == b"\x05"

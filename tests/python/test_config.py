"""ZOLKConfig (the free-standing store) and ZOLKConfigManager as Python sees them.

Loading from files and the environment is not reachable from Python (no method runs `load`);
tests/native/config covers it.
"""
import inspect
import math

import pytest

import zolk
from zolk import ZOLKConfig, ZOLKConfigManager


def test_store_sets_replaces_and_lists_pairs():
    c = ZOLKConfig()
    assert (c.get("a"), c.len(), c.keys(), c.values()) == (None, 0, [], [])
    for i in range(50):
        c.set(f"k{i}", f"v{i}")
    c.set("k7", "replaced")
    assert c.len() == 50
    assert c.get("k7") == "replaced"
    assert c.contains("k0") and not c.contains("K0")
    keys, values = c.keys(), c.values()
    assert sorted(keys) == sorted(f"k{i}" for i in range(50))
    assert all(c.get(k) == v for k, v in zip(keys, values))  # same order
    assert c.keys() == keys and c.values() == values
    c.set("", "empty key")
    c.set("x", "")
    assert (c.get(""), c.get("x")) == ("empty key", "")


def test_repeated_reads_follow_replacements():
    class Key(str):
        def __hash__(self):
            return 0

        def __eq__(self, other):
            return False

    c = ZOLKConfig()
    c.set("k", "one")
    assert c.get("k") == "one" and c.get("k") == "one"
    c.set("k", "two")
    assert c.get("k") == "two"
    assert c.get(Key("k")) == "two"  # compared by text, whatever the subclass says
    c.set("k", "three")
    assert c.get(Key("k")) == "three" and c.get("k") == "three"
    with pytest.raises(UnicodeEncodeError):
        c.get("\udcff")


def test_store_is_not_a_python_container():
    c = ZOLKConfig()
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError):
        "a" in c


@pytest.mark.parametrize("text, want", [
    ("+42", 42), (" 5 ", 5), ("18446744073709551615", 2**64 - 1), ("-1", None), ("4 2", None),
    ("0x10", None), ("18446744073709551616", None), ("", None), ("1.0", None),
])
def test_get_usize(text, want):
    c = ZOLKConfig()
    c.set("k", text)
    assert c.get_usize("k") == want


@pytest.mark.parametrize("text, want", [
    (".5", 0.5), ("1e40", 1e40), ("1e400", math.inf), ("INF", math.inf), ("-infinity", -math.inf),
    ("\t2.5E-3\n", 0.0025), ("5.", 5.0), ("1,5", None), ("", None), ("1e", None), ("0x1", None),
])
def test_get_f64(text, want):
    c = ZOLKConfig()
    c.set("k", text)
    assert c.get_f64("k") == want


def test_get_f64_nan_and_absent_keys():
    c = ZOLKConfig()
    c.set("n", "nan")
    assert math.isnan(c.get_f64("n"))
    assert c.get_f64("absent") is None and c.get_usize("absent") is None


def test_arguments_are_strictly_typed():
    c = ZOLKConfig()
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        c.get(1)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        c.set("k", 5)
    assert c.get(key="missing") is None
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        ZOLKConfigManager().add_file_source(None)


def test_manager_made_from_python_stays_empty(tmp_path, monkeypatch):
    (tmp_path / "s.json").write_text('{"a": 1}')
    monkeypatch.setenv("ZOLK_A", "1")
    m = ZOLKConfigManager()
    m.add_file_source(str(tmp_path / "s.json"))
    m.add_environment_source()
    assert m.get("a") is None


def test_class_surface():
    assert ZOLKConfig.__module__ == "builtins" and ZOLKConfigManager.__module__ == "builtins"
    assert ZOLKConfig.__doc__.startswith("Basic configuration storage with typed access methods.")
    assert str(inspect.signature(ZOLKConfig)) == "()"
    assert str(inspect.signature(ZOLKConfig.get_usize)) == "(self, /, key)"
    assert zolk.ZOLKConfig is ZOLKConfig
    with pytest.raises(TypeError):
        type("Sub", (ZOLKConfig,), {})

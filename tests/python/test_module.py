"""The extension module: registration order, places, submodules and import behaviour."""
import importlib
import subprocess
import sys

import pytest

import zolk

SUBMODULES = ["device", "cache", "fs", "hooks", "observability", "queue", "gateway", "service_mesh",
              "auth", "database", "validation", "protocol"]


def test_top_level_all_lists_classes_then_submodules():
    names = zolk.__all__
    assert len(names) == 155
    assert names[:6] == ["ZOLKAppBuilder", "ZOLKAppRuntime", "ZOLKConfig", "ZOLKConfigManager", "ZOLKError",
                         "ZOLKServiceContext"]
    assert names[23] == names[58] == "ZOLKHealthChecker"
    assert names[142] == "ZOLKConnectionPoolStatistics"
    assert names[143:] == SUBMODULES
    assert len(set(names[:143])) == 142


def test_health_checker_is_the_service_mesh_one():
    assert zolk.ZOLKHealthChecker is zolk.service_mesh.ZOLKHealthChecker


def test_classes_are_shared_between_places():
    for sub in SUBMODULES:
        module = getattr(zolk, sub)
        assert module.__name__ == sub
        for name in module.__all__:
            if hasattr(zolk, name):
                assert getattr(zolk, name) is getattr(module, name), (sub, name)


@pytest.mark.parametrize("owner, name, present", [
    ("database", "QueryBuilder", True),
    ("", "QueryBuilder", False),
    ("", "ZOLKTrafficRoute", True),
    ("service_mesh", "ZOLKTrafficRoute", False),
    ("gateway", "ZOLKBackendServer", True),
    ("", "ZOLKBackendServer", False),
])
def test_places(owner, name, present):
    module = getattr(zolk, owner) if owner else zolk
    assert hasattr(module, name) == present


def test_submodule_orders_differ_from_top_level():
    assert zolk.gateway.__all__[:4] == ["ZOLKGateway", "ZOLKGatewayConfig", "ZOLKRoute", "ZOLKRouter"]
    top = zolk.__all__
    assert top.index("ZOLKRouter") < top.index("ZOLKRoute")
    assert zolk.hooks.__all__ == ["ZOLKHookKind", "ZOLKModulePhase", "ZOLKHookEvent", "ZOLKHookBus"]
    assert len(zolk.device.__all__) == 31 and len(zolk.database.__all__) == 15


def test_every_class_is_a_builtins_class_of_object():
    seen = set()
    for module in [zolk] + [getattr(zolk, s) for s in SUBMODULES]:
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, type):
                seen.add(obj)
                assert obj.__module__ == "builtins" and obj.__name__ == name
                assert obj.__bases__ == (object,)
    assert len(seen) == 169  # ZOLKHealthChecker stands twice at the top level, one class


def test_final_and_subclassable_classes():
    class Module(zolk.ZOLKPythonServiceModule):
        pass

    class AsyncModule(zolk.ZOLKPythonAsyncServiceModule):
        pass

    with pytest.raises(TypeError):
        class Builder(zolk.ZOLKAppBuilder):
            pass


def test_event_and_route_action_bases_accept_subclasses_other_classes_do_not():
    class Event(zolk.ZOLKCacheEvent):
        pass

    class Action(zolk.ZOLKRouteAction):
        pass

    with pytest.raises(TypeError):
        class Manager(zolk.ZOLKCacheManager):
            pass


def test_module_doc_and_submodules_are_not_importable():
    assert zolk.__doc__ == "Initialize the Python module"
    assert zolk.cache.__doc__ is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("zolk.cache")


def test_reimport_and_reload_return_the_same_module():
    del sys.modules["zolk"]
    again = importlib.import_module("zolk")
    assert again is zolk and len(again.__all__) == 155
    assert importlib.reload(zolk) is zolk and len(zolk.__all__) == 155


def test_import_starts_no_thread_writes_no_file_and_refuses_sub_interpreters(tmp_path):
    code = (
        "import os, _xxsubinterpreters as si\n"
        "before = (len(os.listdir('/proc/self/task')), set(os.listdir('.')))\n"
        "import zolk\n"
        "assert (len(os.listdir('/proc/self/task')), set(os.listdir('.'))) == before\n"
        "interp = si.create()\n"
        "try:\n"
        "    si.run_string(interp, 'import zolk')\n"
        "except si.RunFailedError as e:\n"
        "    print('refused', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "refused" in out.stdout and "ImportError" in out.stdout and "sub-interpreters" in out.stdout

"""Python faces of the hook bus, hook kinds, module phases and hook events."""
import pytest

import zolk

KINDS = ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
         "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]
PHASES = ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown",
          "AsyncInit", "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown",
          "AsyncShutdown", "AsyncAfterShutdown"]


@pytest.mark.parametrize("cls, members", [(zolk.ZOLKHookKind, KINDS), (zolk.ZOLKModulePhase, PHASES)])
def test_enumeration_members(cls, members, expect_plain_enumeration):
    expect_plain_enumeration(cls, members)
    assert cls.Startup != 0 if cls is zolk.ZOLKHookKind else cls.Init != 0
    with pytest.raises(TypeError):
        cls()


def test_docs_begin_as_documented():
    assert zolk.ZOLKHookBus.__doc__.startswith("Hook bus for registering and emitting hooks.")
    assert zolk.ZOLKHookKind.__doc__.startswith("Hook kind definition.")
    assert zolk.ZOLKModulePhase.__doc__.startswith("Module lifecycle phase definition.")
    assert zolk.ZOLKHookEvent.__doc__.startswith("Hook event structure.")


def test_bus_has_only_a_constructor_and_events_cannot_be_made():
    bus = zolk.ZOLKHookBus()
    assert [n for n in dir(bus) if not n.startswith("_")] == []
    with pytest.raises(TypeError):
        zolk.ZOLKHookBus(1)
    with pytest.raises(TypeError):
        zolk.ZOLKHookEvent()

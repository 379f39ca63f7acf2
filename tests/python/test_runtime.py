"""Applications from Python: module declarations, the builder, the runtime and the built-in modules."""
import gc
import graphlib
import json
import os
import random
import re
import socket
import subprocess
import sys
import textwrap

import pytest

import zolk

MODULE_CLASSES = [zolk.ZOLKPythonModule, zolk.ZOLKPythonModuleAdapter, zolk.ZOLKPythonServiceModule,
                  zolk.ZOLKPythonAsyncServiceModule]
LIFECYCLE = re.compile(r'\[INFO\] ZOLK\.Lifecycle .* - "kind=(\w+) module=(.*?) phase=(\S+)"')


def run_app(builder):
    """Builds, runs once and drops the application, so its log is complete on disk."""
    runtime = builder.py_build()
    runtime.py_run(lambda: None)
    del runtime
    gc.collect()


def lifecycle_lines(project):
    text = (project / ".qrn" / "logs" / "qrn.log").read_text()
    return [m.groups() for m in LIFECYCLE.finditer(text)]


def module(cls, name, deps=(), priority=0, critical=True):
    m = cls(name)
    m.dependencies, m.priority, m.is_critical = list(deps), priority, critical
    return m


@pytest.mark.parametrize("cls", MODULE_CLASSES)
def test_module_declaration_properties(cls):
    m = cls(name="a")
    assert (m.name, m.priority, m.is_critical, m.dependencies) == ("a", 0, True, [])
    m.dependencies = ("x", "y")
    first = m.dependencies
    first.append("z")
    assert m.dependencies == ["x", "y"]
    m.priority = 2**31 - 1
    m.priority = -2**31
    assert m.priority == -2**31
    for prop, bad, error in [("dependencies", "db", TypeError), ("is_critical", 1, TypeError),
                             ("priority", 2**31, OverflowError), ("name", b"n", TypeError)]:
        with pytest.raises(error):
            setattr(m, prop, bad)
    assert m.dependencies == ["x", "y"] and m.is_critical is True
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.priority


def test_only_service_and_async_modules_accept_subclasses():
    class Custom(zolk.ZOLKPythonServiceModule):
        def start(self, ctx):  # never called by the library
            raise AssertionError("called")

    Custom("c")
    for final in (zolk.ZOLKPythonModule, zolk.ZOLKPythonModuleAdapter):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})


def test_announcement_sequence_of_a_first_run(project):
    b = zolk.ZOLKAppBuilder()
    b.py_with_module(zolk.ZOLKPythonServiceModule("P"))
    b.py_with_async_modules([zolk.ZOLKPythonAsyncServiceModule("Q"), zolk.ZOLKPythonAsyncServiceModule("R")])
    run_app(b)
    events = [(k, m, p) for k, m, p in lifecycle_lines(project) if m in ("-", "P", "Q", "R")]
    plain = lambda k: (k, "-", "-")
    per = lambda k, m, phases: [(k, m, p) for p in phases]
    expected = (
        [plain("Startup"), plain("BeforeModulesInit"), ("BeforeModulesInit", "P", "init"), plain("AfterModulesInit"),
         plain("BeforeModulesStart")]
        + per("BeforeModulesStart", "P", ["before_start", "start", "after_start"])
        + [plain("AfterModulesStart")]
        + per("BeforeModulesStart", "Q", ["async_init", "async_before_start", "async_start", "async_after_start"])
        + per("BeforeModulesStart", "R", ["async_init", "async_before_start", "async_start", "async_after_start"])
        + [plain("AfterModulesStart"), plain("BeforeModulesShutdown")]
        + per("BeforeModulesShutdown", "P", ["before_shutdown", "shutdown", "after_shutdown"])
        + [plain("AfterModulesShutdown"), plain("BeforeModulesShutdown")]
        + per("BeforeModulesShutdown", "R", ["async_before_shutdown", "async_shutdown", "async_after_shutdown"])
        + per("BeforeModulesShutdown", "Q", ["async_before_shutdown", "async_shutdown", "async_after_shutdown"])
        + [plain("AfterModulesShutdown"), plain("Shutdown")]
    )
    # The observer logs from its own init on; it comes after P, so P's init announcement
    # is the first it sees.
    assert events == expected[expected.index(("BeforeModulesInit", "P", "init")) + 1:]


def test_analytics_summary_counts_runs_and_can_be_switched_off(project, monkeypatch):
    runtime = zolk.ZOLKAppBuilder().py_build()
    runtime.py_run(lambda: None)
    summary_path = project / ".qrn" / "observability" / "lifecycle_analytics.json"
    first = json.loads(summary_path.read_text())
    # Counting starts once the analytics module's init has registered, and the summary is
    # written by its after_shutdown, before the announcements that follow it.
    assert list(first) == ["per_kind", "per_module", "per_phase", "timestamp", "total_events"]
    assert first["per_kind"] == {"AfterModulesInit": 1, "AfterModulesStart": 2, "BeforeModulesInit": 1,
                                 "BeforeModulesShutdown": 4, "BeforeModulesStart": 7}
    assert first["per_module"] == {"ZOLK.LifecycleObserver": 7, "ZOLK.LogAnalytics": 3}
    assert first["per_phase"] == {"after_shutdown": 1, "after_start": 2, "before_shutdown": 1, "before_start": 2,
                                  "init": 1, "shutdown": 1, "start": 2}
    assert first["total_events"] == 15

    runtime.py_run(lambda: None)
    second = json.loads(summary_path.read_text())
    # Counts accumulate (the 7 announcements after the first summary, then 18 of this run up to
    # its summary), and each counts once: handlers register once per module, not per run.
    assert second["per_kind"]["Startup"] == 1
    assert second["total_events"] == 15 + 7 + 18

    del runtime
    gc.collect()
    log = (project / ".qrn" / "logs" / "qrn.log").read_text()
    assert f"summary_path={summary_path}" in log

    summary_path.unlink()
    monkeypatch.setenv("ZOLK_ANALYTICS__ENABLED", "off")
    zolk.ZOLKAppBuilder().py_build().py_run(lambda: None)
    assert not summary_path.exists()


@pytest.mark.parametrize("specs, message", [
    ([("api", ["db"])], "Module api depends on missing module: db"),
    ([("a", ["b"]), ("b", ["a"])], "Circular dependency detected: a -> b"),
])
def test_dependency_errors(project, specs, message):
    b = zolk.ZOLKAppBuilder()
    for name, deps in specs:
        b.py_with_module(module(zolk.ZOLKPythonServiceModule, name, deps))
    with pytest.raises(RuntimeError) as err:
        b.py_build()
    assert str(err.value) == message
    b.py_build()  # the failed build left the builder empty


def test_order_follows_graphlib_levels_then_priority(project):
    rng = random.Random(1234)
    for _ in range(20):
        n = rng.randint(1, 25)
        names = [f"m{i}" for i in range(n)]
        deps = {name: rng.sample(names[:i], rng.randint(0, min(i, 3))) for i, name in enumerate(names)}
        prio = {name: rng.randint(-2, 2) for name in names}
        order = names[:]
        rng.shuffle(order)
        b = zolk.ZOLKAppBuilder()
        b.py_with_async_modules([module(zolk.ZOLKPythonAsyncServiceModule, m, deps[m], prio[m]) for m in order])
        runtime = b.py_build()
        runtime.py_run(lambda: None)
        del runtime
        gc.collect()
        seen = [m for k, m, p in lifecycle_lines(project) if p == "async_init"]
        (project / ".qrn" / "logs" / "qrn.log").unlink()

        sorter = graphlib.TopologicalSorter(deps)
        sorter.prepare()
        position = 0
        while sorter.is_active():
            level = set(sorter.get_ready())
            got = seen[position:position + len(level)]
            assert set(got) == level
            assert [prio[m] for m in got] == sorted((prio[m] for m in got), reverse=True)
            position += len(level)
            sorter.done(*level)


def test_callback_runs_first_and_its_errors_are_reported_not_raised(project, monkeypatch):
    calls = []
    runtime = zolk.ZOLKAppBuilder().py_build()
    runtime.py_run(lambda: calls.append("called"))
    assert calls == ["called"]

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    def boom():
        raise ValueError("boom")

    assert runtime.py_run(boom) is None
    assert runtime.py_run(callback=42) is None
    assert [type(e) for e in reported] == [ValueError, TypeError]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_from_the_callback_leave_at_once(project, monkeypatch, exc):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    runtime = zolk.ZOLKAppBuilder().py_build()

    def interrupted():
        raise exc("stop")

    with pytest.raises(exc, match="^stop$"):
        runtime.py_run(interrupted)
    assert reported == []
    assert not (project / ".qrn" / "observability" / "lifecycle_analytics.json").exists()  # no lifecycle ran


def test_blocking_call_inside_the_callback_is_refused(project, monkeypatch):
    runtime = zolk.ZOLKAppBuilder().py_build()
    with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
        runtime.py_run(lambda: runtime.py_run(lambda: None))
    # The refusal is raised before the lifecycle runs: nothing was written.
    summary = project / ".qrn" / "observability" / "lifecycle_analytics.json"
    assert not summary.exists()
    assert runtime.py_run(lambda: None) is None

    # A refusal the callback caught is no longer the library's failure: what the callback
    # raised instead is reported like any other exception, and the lifecycle runs.
    summary.unlink()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    def catches_then_fails():
        with pytest.raises(RuntimeError):
            runtime.py_run(lambda: None)
        raise ValueError("after the refusal")

    assert runtime.py_run(catches_then_fails) is None
    assert [str(e) for e in reported] == ["after the refusal"]
    assert summary.exists()


def test_builder_sources_and_directories(project, monkeypatch):
    (project / "a.toml").write_text('[fs]\napp_data_root = "from_a"\n[log]\nfile_name = "a.log"\n')
    (project / "b.json").write_text('{"fs": {"app_data_root": "from_b"}}')
    (project / "config").mkdir()
    (project / "config" / "qrn.json").write_text('{"ignored": "yes"}')
    b = zolk.ZOLKAppBuilder()
    b.py_with_config("a.toml")
    b.py_with_config(config_path="b.json")
    b.py_with_config("missing.yaml")
    ctx = b.py_build().get_context()
    config = ctx.config()
    assert (config.get("fs.app_data_root"), config.get("log.file_name"), config.get("ignored")) == ("from_b", "a.log", None)
    assert ctx.fs().get_project_root() == str(project)
    assert ctx.fs().get_app_dir() == str(project / "from_b")
    assert ctx.metrics_registry() is None

    monkeypatch.setenv("ZOLK_FS__APP_DATA_ROOT", str(project / "absolute"))
    ctx = zolk.ZOLKAppBuilder().py_build().get_context()
    assert ctx.config().get("ignored") == "yes"  # no recorded paths: the default files
    assert ctx.fs().get_app_dir() == str(project / "absolute")


_LONG_KEY, _ITEMS = "k" * 40_000, ",".join(["1"] * 30_000)
EXPANDING_FILES = {  # about 100 KB each; flattened, every item would repeat the long key
    "json": f'{{"small": "x", "{_LONG_KEY}": [{_ITEMS}]}}',
    "toml": f'small = "x"\n{_LONG_KEY} = [{_ITEMS}]\n',
    "yaml": f"small: x\n? {_LONG_KEY}\n: [{_ITEMS}]\n",  # an explicit key: implicit ones stop at 1024
}

# The peak is the interpreter's own (VmHWM): getrusage's ru_maxrss keeps the resident size of the
# process it was forked from, here pytest's, which a test that held large buffers left large.
_BUILD_AND_MEASURE = textwrap.dedent("""
    import json, sys, time, zolk
    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) // 1024 for line in lines if line.startswith(field))
    before = status("VmRSS:")
    start = time.perf_counter()
    config = zolk.ZOLKAppBuilder().py_build().get_context().config()
    seconds = time.perf_counter() - start
    peak = status("VmHWM:")
    print(json.dumps([seconds, peak, peak - before] + [config.get(key) for key in sys.argv[1:]]))
""")


def build_in_subprocess(project, timeout, keys=("small", "ok")):
    """py_build in a fresh interpreter working in `project`, in a session of its own (so with no
    controlling terminal): the seconds it took, the peak RSS and its growth during the build in
    MB, and the configured values of `keys`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return json.loads(subprocess.run([sys.executable, "-c", _BUILD_AND_MEASURE, *keys], env=env, cwd=project,
                                     start_new_session=True, capture_output=True, text=True, check=True,
                                     timeout=timeout).stdout)


@pytest.mark.parametrize("ext", EXPANDING_FILES)
def test_a_configuration_file_that_expands_too_far_is_skipped(project, ext):
    (project / "config").mkdir()
    (project / "config" / f"qrn.{ext}").write_text(EXPANDING_FILES[ext])
    seconds, megabytes, _, small, _ = build_in_subprocess(project, timeout=120)
    assert small is None  # the whole file is dropped, as a file that does not parse
    assert seconds < 3 and megabytes < 400, (seconds, megabytes)


CONFIG_FILE_BOUND = 4 << 20
# A list of tiny items, the costliest shape to parse: parsed, the YAML one took about 480 MB.
_TINY_ITEMS = "1," * (CONFIG_FILE_BOUND // 2)


def _pipe_held_open(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDWR)  # a writer that never closes: a read would wait for ever


def _socket_bound(path):
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    return sock.detach()


def _written(text):
    def make(path):
        path.write_text(text)
    return make


REFUSED_CONFIG_FILES = {  # file name, how it is made (returning a descriptor to close after, if any)
    "device": ("qrn.json", lambda path: path.symlink_to("/dev/zero")),
    "pipe": ("qrn.json", _pipe_held_open),
    "socket": ("qrn.json", _socket_bound),  # opening one fails (ENXIO)
    # /dev/tty of a process without a controlling terminal, as the build's is: opening it fails too
    "terminal": ("qrn.json", lambda path: path.symlink_to("/dev/tty")),
    "yaml past the bound": ("qrn.yaml", _written(f"small: x\nlist: [{_TINY_ITEMS}1]\n")),
    "json past the bound": ("qrn.json", _written(f'{{"small": "x", "list": [{_TINY_ITEMS}1]}}')),
    "toml past the bound": ("qrn.toml", _written(f'small = "x"\nlist = [{_TINY_ITEMS}1]\n')),
}


@pytest.mark.parametrize("case", REFUSED_CONFIG_FILES)
def test_a_configuration_path_that_is_no_small_regular_file_is_skipped_unread(project, case):
    name, make = REFUSED_CONFIG_FILES[case]
    (project / "config").mkdir()
    (project / "config" / "qrn.yml").write_text("ok: loaded\n")
    held = make(project / "config" / name)
    try:
        seconds, _, growth, small, ok = build_in_subprocess(project, timeout=10)
    finally:
        if held is not None:
            os.close(held)
    assert (small, ok) == (None, "loaded")  # skipped as a file that does not parse; the others load
    assert seconds < 1 and growth < 100, (seconds, growth)


CONFIG_TOTAL_BOUND = 6 << 20


def test_the_files_of_one_build_are_bounded_together(project):
    # The default files, each under the bound of one file, in the costliest shape (keys long
    # enough to leave the short-string buffer): the first two leave too little for the third,
    # which is skipped unread, while the small fourth still fits.
    def tiny_items(key, size):
        return f"{key * 22}: [{'1,' * (size // 2)}1]\n"
    (project / "config").mkdir()
    (project / "config" / "qrn.yaml").write_text("first: x\n" + tiny_items("a", CONFIG_FILE_BOUND - 100))
    (project / "config" / "qrn.yml").write_text("second: x\n" + tiny_items("b", CONFIG_TOTAL_BOUND - CONFIG_FILE_BOUND - 100))
    (project / "config" / "qrn.toml").write_text('third = "x"\n' + tiny_items("c", 1000).replace(":", " ="))
    (project / "config" / "qrn.json").write_text('{"ok": "loaded"}')
    _, megabytes, _, *values = build_in_subprocess(project, timeout=60, keys=("first", "second", "third", "ok"))
    assert values == ["x", "x", None, "loaded"]
    assert megabytes < 1024, megabytes  # measured: 860


def test_builder_logging_settings_are_copied(project):
    b = zolk.ZOLKAppBuilder()
    first, second = zolk.ZOLKLogConfig(), zolk.ZOLKLogConfig()
    first.set_file_name("first.log")
    second.set_file_name("second.log")
    b.py_with_logging(first)
    b.py_with_logging(logging_config=second)
    second.set_file_name("changed.log")
    run_app(b)
    assert sorted(p.name for p in (project / ".qrn" / "logs").iterdir()) == ["second.log"]


def test_builder_refuses_wrong_modules_and_records_nothing(project):
    b = zolk.ZOLKAppBuilder()
    with pytest.raises(TypeError, match="argument 'modules'"):
        b.py_with_modules([zolk.ZOLKPythonServiceModule("ok"), zolk.ZOLKPythonAsyncServiceModule("bad")])
    with pytest.raises(TypeError, match="argument 'modules'"):
        b.py_with_modules("text")
    for method in ("py_with_module", "py_with_async_module", "py_with_qrn_module", "py_with_python_module"):
        with pytest.raises(TypeError, match="argument 'module'"):
            getattr(b, method)(zolk.ZOLKPythonModule("plain"))
    with pytest.raises(TypeError, match="argument 'observability_config'"):
        b.py_with_observability(zolk.ZOLKLogConfig())
    b.py_with_observability(zolk.ZOLKObservabilityConfig())
    run_app(b)
    names = {m for _, m, _ in lifecycle_lines(project)}
    assert "ok" not in names and "bad" not in names


def test_declarations_are_copied_when_given(project):
    m = zolk.ZOLKPythonAsyncServiceModule("late")
    b = zolk.ZOLKAppBuilder()
    b.py_with_async_module(m)
    m.name = "renamed"
    b.py_with_qrn_modules([zolk.ZOLKPythonModuleAdapter("adapter")])
    run_app(b)
    names = {m for _, m, _ in lifecycle_lines(project)}
    assert {"late", "adapter"} <= names and "renamed" not in names


def test_user_module_may_depend_on_a_builtin(project):
    b = zolk.ZOLKAppBuilder()
    b.py_with_async_module(module(zolk.ZOLKPythonAsyncServiceModule, "after", ["ZOLK.LifecycleObserver"]))
    b.py_build()


def test_lifecycle_observer_class():
    o = zolk.ZOLKLifecycleObserver()
    assert (o.name(), o.is_critical(), repr(o)) == ("ZOLK.LifecycleObserver", False, "ZOLKLifecycleObserver")


def test_build_in_a_removed_working_directory_fails_with_the_system_text(project, monkeypatch):
    gone = project / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    b = zolk.ZOLKAppBuilder()
    b.py_with_module(zolk.ZOLKPythonServiceModule("kept?"))
    with pytest.raises(RuntimeError) as err:
        b.py_build()
    assert str(err.value) == "detect project root failed: No such file or directory (os error 2)"
    monkeypatch.chdir(project)
    run_app(b)  # the failed build left the builder empty
    assert "kept?" not in {m for _, m, _ in lifecycle_lines(project)}


def test_non_critical_phase_failure_is_logged_and_set_aside_for_later_runs(project):
    # The analytics summary cannot be written where a file holds the observability directory's
    # place: its after_shutdown fails, which is logged, and the module is left out from then on.
    (project / ".qrn").mkdir()
    (project / ".qrn" / "observability").write_text("")
    runtime = zolk.ZOLKAppBuilder().py_build()
    assert runtime.py_run(lambda: None) is None
    assert runtime.py_run(lambda: None) is None
    del runtime
    gc.collect()
    log = (project / ".qrn" / "logs" / "qrn.log").read_text()
    failures = re.findall(r'\[ERROR\] ZOLK\.Runtime .* - "(.*)"', log)
    assert len(failures) == 1
    assert failures[0].startswith("module=ZOLK.LogAnalytics phase=after_shutdown error=")
    second_run = log[log.rindex("kind=Startup"):]
    assert "module=ZOLK.LogAnalytics" not in second_run

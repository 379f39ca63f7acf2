"""ZOLKServiceContext from Python: its directories, the services it hands out, independence of
separate contexts, and the writer threads of their loggers."""
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import zolk


def test_defaults(project):
    ctx = zolk.ZOLKServiceContext()
    fs = ctx.fs()
    assert fs.get_project_root() == str(project)
    assert not (project / ".qrn").exists()  # nothing is created up front
    assert fs.get_app_dir() == str(project / ".qrn")
    assert ctx.metrics_registry() is None
    assert isinstance(ctx.logger(), zolk.ZOLKLogger) and isinstance(ctx.config(), zolk.ZOLKConfigManager)
    assert ctx.fs() is not fs and ctx.config() is not ctx.config()
    with pytest.raises(TypeError):
        zolk.ZOLKServiceContext(1)


@pytest.mark.parametrize("value, expected", [
    ("data", "{root}/data"),
    (" spaced ", "{root}/ spaced "),
    ("{root}/elsewhere/app", "{root}/elsewhere/app"),
])
def test_app_data_root_from_the_configuration(project, monkeypatch, value, expected):
    monkeypatch.setenv("ZOLK_FS__APP_DATA_ROOT", value.format(root=project))
    fs = zolk.ZOLKServiceContext().fs()
    assert fs.get_project_root() == str(project)
    assert fs.get_app_dir() == expected.format(root=project)


def test_app_data_root_from_a_file_loses_to_the_environment(project, monkeypatch):
    (project / "config").mkdir()
    (project / "config" / "qrn.yaml").write_text("fs:\n  app_data_root: from_yaml\nother: 1\n")
    ctx = zolk.ZOLKServiceContext()
    assert ctx.fs().get_app_dir() == str(project / "from_yaml")
    assert ctx.config().get("other") == "1"
    monkeypatch.setenv("ZOLK_FS__APP_DATA_ROOT", "from_env")
    assert zolk.ZOLKServiceContext().fs().get_app_dir() == str(project / "from_env")


def test_an_unreadable_working_directory_is_reported(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(RuntimeError) as e:
        zolk.ZOLKServiceContext()
    # The system's text and its error number, as every operating-system failure reads.
    assert str(e.value) == ("Failed to create service context: detect project root failed: "
                            "No such file or directory (os error 2)")


def test_config_of_a_context_and_of_its_copies_is_the_store_loaded_once(project, monkeypatch):
    monkeypatch.setenv("ZOLK_X", "1")
    runtime = zolk.ZOLKAppBuilder().py_build()
    ctx = zolk.ZOLKServiceContext()
    monkeypatch.setenv("ZOLK_X", "2")
    # Nothing reloads: every copy reads the store its manager loaded when it was made.
    assert [runtime.get_context().config().get("x") for _ in range(2)] == ["1", "1"]
    assert ctx.config().get("x") == "1"
    assert zolk.ZOLKServiceContext().config().get("x") == "2"  # a new context loads anew


def test_contexts_are_independent_and_leave_no_thread_behind(project, new_threads):
    gc.collect()
    threads = new_threads()
    a, b = zolk.ZOLKServiceContext(), zolk.ZOLKServiceContext()
    assert threads.settled_count(2) == 2  # one writer per context's logger
    copies = [a.logger(), a.config(), a.fs()]
    del a
    gc.collect()
    assert threads.settled_count(2) == 2  # the logger object still holds the first writer
    del copies, b
    gc.collect()
    assert threads.settled_count(0) == 0

    contexts = [zolk.ZOLKServiceContext() for _ in range(50)]
    assert threads.settled_count(50) == 50
    del contexts
    gc.collect()
    assert threads.settled_count(0) == 0


APP = textwrap.dedent("""
    import ctypes, sys, zolk
    b = zolk.ZOLKAppBuilder()
    b.py_with_module(zolk.ZOLKPythonServiceModule("P"))
    b.py_with_async_modules([zolk.ZOLKPythonAsyncServiceModule("Q"), zolk.ZOLKPythonAsyncServiceModule("R")])
    runtime = b.py_build()
    runtime.py_run(lambda: None)
    if sys.argv[1] == "kept":
        # Never released: only the drain at process exit can write what was queued.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(runtime))
""")


@pytest.mark.parametrize("mode", ["kept", "dropped"])
def test_a_process_that_exits_at_once_has_every_line_on_disk(project, mode):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLK_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    subprocess.run([sys.executable, "-c", APP, mode], cwd=project, env=env, check=True, timeout=60)
    lines = (project / ".qrn" / "logs" / "qrn.log").read_text().splitlines()
    # One line per announcement the observer sees in a run with three modules and the two
    # built-in ones, and the analytics module's summary line.
    assert sum("] ZOLK.Lifecycle event=" in line for line in lines) == 41
    assert sum("] ZOLK.LogAnalytics event=" in line for line in lines) == 1



FORKED = textwrap.dedent("""
    import os, sys, time, zolk
    b = zolk.ZOLKAppBuilder()
    b.py_with_module(zolk.ZOLKPythonServiceModule("P"))
    b.py_with_async_modules([zolk.ZOLKPythonAsyncServiceModule("Q"), zolk.ZOLKPythonAsyncServiceModule("R")])
    runtime = b.py_build()
    runtime.py_run(lambda: None)  # its lines may still be queued when the process forks
    if sys.argv[1] == "twice":
        runtime.py_run(lambda: None)
        sys.exit(0)
    pid = os.fork()
    if pid == 0:
        runtime.py_run(lambda: None)
        sys.exit(0)  # a normal exit: the writers drain
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.01)
    os.kill(pid, 9)
    sys.exit("the forked child did not exit")
""")


def test_a_forked_child_logs_its_own_lines_and_exits(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLK_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    logs = {}
    for mode in ("fork", "twice"):
        (tmp_path / mode).mkdir()
        subprocess.run([sys.executable, "-c", FORKED, mode], cwd=tmp_path / mode, env=env, check=True, timeout=60)
        logs[mode] = (tmp_path / mode / ".qrn" / "logs" / "qrn.log").read_text().splitlines()
    # The parent's run and the child's second run write what two runs in one process write:
    # the child neither repeats what the parent had queued nor loses what it logged itself.
    for marker in ("] ZOLK.Lifecycle event=", "] ZOLK.LogAnalytics event="):
        assert sum(marker in line for line in logs["fork"]) == sum(marker in line for line in logs["twice"]) > 0

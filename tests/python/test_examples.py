"""The README's main example runs to the end from a fresh directory, and reports its own run in
a directory where another application has logged."""
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "main.py"


def test_main_example_runs_its_lifecycle_and_services(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "modules started in this order: storage -> metrics" in done.stdout
    assert "cache: 'hello' (1 hit, 0 misses)" in done.stdout
    assert "token for alice is valid: True" in done.stdout
    assert (tmp_path / ".qrn" / "observability" / "lifecycle_analytics.json").is_file()


# Another application of the same directory, whose modules start in another order.
OTHER_APPLICATION = """if True:
    import zolk
    def declare(name, priority):
        module = zolk.ZOLKPythonServiceModule(name)
        module.priority = priority
        return module
    builder = zolk.ZOLKAppBuilder()
    builder.py_with_modules([declare("api", 9), declare("cache", 1)])
    builder.py_build().py_run(lambda: None)
"""


def test_main_example_reports_its_own_run_beside_another_applications_log(tmp_path):
    other = subprocess.run([sys.executable, "-c", OTHER_APPLICATION], cwd=tmp_path, capture_output=True, text=True,
                           timeout=60)
    assert other.returncode == 0, other.stderr
    assert "module=api phase=start" in (tmp_path / ".qrn" / "logs" / "qrn.log").read_text()
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert ("modules started in this order: storage -> metrics -> ZOLK.LogAnalytics -> ZOLK.LifecycleObserver"
            " -> cache -> api -> worker") in done.stdout.splitlines()

"""The README's main example runs to the end from a fresh directory."""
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

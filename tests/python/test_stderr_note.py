"""What the library tells on standard error (its warnings, the log writer's loss report) goes to
descriptor 2 as the program has it when the line is written, and the library keeps no descriptor
of its own: a program's clean-up of descriptors and a daemon forked after the import meet
nothing of the library's."""
import os
import signal
import subprocess
import sys
import time

import pytest

_PROGRAM = """import gc, os, sys
import zolk
{own_file}
os.write(own, b"record 1\\n")
{report}
os.write(own, b"record 2\\n")
"""

# How the program comes to have a file of its own, on descriptor `own`.
_OWN_FILE = {
    # A daemon's clean-up closes what it did not open; its next file takes the lowest number.
    "descriptors above 2 closed, then a file opened":
        "os.closerange(3, 1024)\nown = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)",
    "standard error moved onto a file":
        "own = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\nos.dup2(own, 2)",
}

# What makes the library report, and how its line begins.
_REPORT = {
    "a cache warning": ("""config = zolk.ZOLKCacheConfig()
config.backend_type = zolk.ZOLKCacheBackendType.Redis
config.redis_url = "redis://127.0.0.1:6379/not-a-database"
zolk.ZOLKCacheModule(config)
""", "zolk: warning from zolk::cache: Failed to create Redis cache ("),
    # The log file is a directory: every batch is lost, and the first loss is told at once.
    "a loss report": ("""os.makedirs(".qrn/logs/qrn.log")
builder = zolk.ZOLKAppBuilder()
builder.py_with_module(zolk.ZOLKPythonServiceModule("storage"))
runtime = builder.py_build()
runtime.py_run(lambda: None)
del runtime, builder
gc.collect()
""", "zolk: the log writer lost "),
}


@pytest.mark.parametrize("report", _REPORT)
@pytest.mark.parametrize("own_file", _OWN_FILE)
def test_a_report_goes_to_standard_error_as_it_is_never_into_a_file_of_the_programs(project, own_file, report):
    code, head = _REPORT[report]
    own = project / "own.txt"
    done = subprocess.run([sys.executable, "-c", _PROGRAM.format(own_file=_OWN_FILE[own_file], report=code), own],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    in_file = own.read_text().splitlines()
    in_stderr = done.stderr.splitlines()
    assert [line for line in in_file if not line.startswith("zolk: ")] == ["record 1", "record 2"]
    said = [line for line in in_file + in_stderr if line.startswith("zolk: ")]
    assert said and all(line.startswith(head) for line in said), said
    if own_file == "standard error moved onto a file":
        assert not [line for line in in_stderr if line.startswith("zolk: ")], in_stderr
    else:
        assert len(in_file) == 2, in_file


_DAEMON = """import os, sys, time
import zolk
if os.fork():
    sys.exit(0)
os.setsid()
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
time.sleep(20)
"""


def test_a_daemon_forked_after_the_import_holds_none_of_its_callers_descriptors(tmp_path):
    """`$(app start)` or `subprocess.run(..., capture_output=True)` ends when the app has started
    its daemon, not when the daemon ends: the daemon has put /dev/null on 0, 1 and 2, and the
    library holds no copy of its caller's standard error in it."""
    pid_file = tmp_path / "daemon.pid"
    try:
        done = subprocess.run([sys.executable, "-c", _DAEMON, pid_file], capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, done.stderr
    except subprocess.TimeoutExpired:
        pytest.fail("the caller's capture lasted as long as the daemon")
    finally:
        deadline = time.monotonic() + 10
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < deadline:
            time.sleep(0.01)
        if pid_file.exists() and pid_file.read_text():
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


# Threads (sys.argv[1] of them) asking a cache with a low hit rate for its statistics, each ask
# a warning on standard error; sys.argv[2] asks each, or "forever" until Ctrl-C. Ctrl-C raises
# KeyboardInterrupt as in a program started from a terminal, also when the tests were started in
# the background of a shell, whose programs ignore it.
_NOTES_FROM_THREADS = """import signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
import zolk
manager = zolk.ZOLKCacheManager()
for n in range(200):
    manager.get(f"missing {n}")
stop = threading.Event()
def ask():
    n = 0
    while not stop.is_set() and (sys.argv[2] == "forever" or n < int(sys.argv[2])):
        manager.stats()
        n += 1
threads = [threading.Thread(target=ask) for _ in range(int(sys.argv[1]))]
for thread in threads:
    thread.start()
print("asking", flush=True)
try:
    for thread in threads:
        thread.join()
except KeyboardInterrupt:  # ended quietly: Python's own traceback would wait for the terminal
    stop.set()
    for thread in threads:
        thread.join()
    sys.exit(130)
"""


def _stalled_terminal():
    """A pseudo-terminal whose reader never reads (an ssh session whose link stalled): its other
    side, and the side the program writes."""
    reader, writer = os.openpty()
    return reader, writer


@pytest.mark.parametrize("threads", [1, 8])
def test_notes_to_a_terminal_nobody_reads_hold_neither_the_program_nor_ctrl_c(threads):
    # A note was written by the noting thread, holding the interpreter's lock: once the terminal
    # had no room, the write stayed for good, and neither the program's end nor Ctrl-C came.
    reader, terminal = _stalled_terminal()
    try:
        began = time.monotonic()
        done = subprocess.run([sys.executable, "-c", _NOTES_FROM_THREADS, str(threads), "2000"],
                              stdout=subprocess.DEVNULL, stderr=terminal, timeout=30)
        assert done.returncode == 0
        assert time.monotonic() - began < 5

        app = subprocess.Popen([sys.executable, "-c", _NOTES_FROM_THREADS, str(threads), "forever"],
                               stdout=subprocess.PIPE, stderr=terminal)
        try:
            assert app.stdout.readline() == b"asking\n"
            time.sleep(0.5)  # the terminal is full by now
            app.send_signal(signal.SIGINT)
            assert app.wait(timeout=5) == 130
        finally:
            app.kill()
            app.wait()
    finally:
        os.close(reader)
        os.close(terminal)


# Warnings from a cache with a low hit rate, sys.argv[2] of them, then descriptor 2 closed and
# the program's data file opened on it at once.
_WARNINGS_THEN_A_DATA_FILE_ON_2 = """import os, sys
import zolk
manager = zolk.ZOLKCacheManager()
for n in range(200):
    manager.get(f"missing {n}")
for _ in range(int(sys.argv[2])):
    manager.stats()
os.close(2)
data = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
assert data == 2
for n in range(100):
    os.write(data, b"record %d\\n" % n)
"""


@pytest.mark.parametrize("warnings, runs", [(1, 5), (3000, 2)])
def test_warnings_made_before_standard_error_is_closed_never_land_in_the_file_opened_on_it(tmp_path, warnings, runs):
    # The writer of the streams wrote whatever descriptor 2 was when its turn came: the warnings
    # landed among the records of the file the program had put on that number meanwhile. The
    # writer looks before each write and writes through the number itself, so the one warning
    # being written in the very moment of the swap may land, never more.
    data = tmp_path / "data.txt"
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", _WARNINGS_THEN_A_DATA_FILE_ON_2, data, str(warnings)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        assert done.returncode == 0
        lines = data.read_text().splitlines()
        assert [line for line in lines if line.startswith("record ")] == [f"record {n}" for n in range(100)]
        ours = [line for line in lines if not line.startswith("record ")]
        assert len(ours) <= 1 and all(line.startswith("zolk: warning from zolk::cache::manager: ") for line in ours)


# A daemon's ways with descriptors while 3000 warnings wait for a standard error whose reader is
# behind: it closes every descriptor it did not open, keeps a copy of standard error with
# os.dup(2), and runs with one descriptor left; more warnings come, then its data file, then
# (the reader caught up) a line of its own through the copy and five warnings more.
_A_DAEMONS_DESCRIPTORS = """import os, resource, sys, time
import zolk
manager = zolk.ZOLKCacheManager()
for n in range(200):
    manager.get(f"missing {n}")
for _ in range(3000):
    manager.stats()
os.closerange(3, 65536)
copy = os.dup(2)
resource.setrlimit(resource.RLIMIT_NOFILE, (copy + 2, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
for _ in range(3000):
    manager.stats()
data = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
print("read me", flush=True)
sys.stdin.readline()
os.write(data, b"record\\n")
os.write(copy, b"the program's own\\n")
for _ in range(5):
    manager.stats()
"""


def test_a_daemons_way_with_descriptors_meets_none_of_the_librarys(tmp_path):
    # The writer held a descriptor of its own while warnings waited: the program's open() found
    # its last descriptor taken (Too many open files); the program's os.dup(2) took the number
    # the writer held and the writer closed it once its texts were written (same pipe), so the
    # program's own line failed or went into whatever took the number next; and later warnings
    # joined that hold without a look and were lost.
    data = tmp_path / "records.db"
    app = subprocess.Popen([sys.executable, "-c", _A_DAEMONS_DESCRIPTORS, data], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert app.stdout.readline() == b"read me\n"
        lines = []
        while len(lines) < 6000 and (line := app.stderr.readline()):
            lines.append(line)
        _, err = app.communicate(b"go\n", timeout=60)
    finally:
        app.kill()
        app.wait()
    lines = b"".join(lines + [err]).decode().splitlines()
    assert app.returncode == 0, lines[-5:]
    assert data.read_text() == "record\n"
    assert lines.count("the program's own") == 1
    warnings = [line for line in lines if line.startswith("zolk: warning from zolk::cache::manager: ")]
    assert len(warnings) == 6005
    assert lines[-5:] == warnings[-5:]


# Standard error a full pipe of the program's own: two lifecycles log to /dev/full, each loss
# report waits behind the first; then the program puts its file (sys.argv[1]) on descriptor 2 and
# empties the pipe.
_REPORTS_THEN_A_FILE_ON_2 = """import os, sys, time
reader, writer = os.pipe()
os.dup2(writer, 2)
os.set_blocking(2, False)
try:
    while True:
        os.write(2, b"x" * 4096)
except BlockingIOError:
    pass
os.set_blocking(2, True)
import zolk
for _ in range(2):
    builder = zolk.ZOLKAppBuilder()
    builder.py_with_module(zolk.ZOLKPythonServiceModule("storage"))
    runtime = builder.py_build()
    runtime.py_run(lambda: None)
    del runtime, builder
    time.sleep(1.2)  # the next report is due
own = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(own, 2)
os.set_blocking(reader, False)
for _ in range(50):
    try:
        os.read(reader, 1 << 20)
    except BlockingIOError:
        time.sleep(0.01)
os.write(own, b"record\\n")
"""


def test_a_report_standard_error_no_longer_takes_never_lands_in_the_file_put_on_2(tmp_path):
    # A report queued for a standard error the program then replaced was refused, as it should be,
    # and handed to the facade, which without a sink put it on standard error again: the
    # program's file.
    own = tmp_path / "own.txt"
    done = subprocess.run([sys.executable, "-c", _REPORTS_THEN_A_FILE_ON_2, own], cwd=tmp_path,
                          env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/full"), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 0
    assert own.read_text() == "record\n"

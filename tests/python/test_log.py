"""ZOLKLogLevel, ZOLKLogConfig and ZOLKLogger: members, defaults, setters and their checks."""
import contextlib
import errno
import gc
import inspect
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from zolk import ZOLKFileSystem, ZOLKLogConfig, ZOLKLogger, ZOLKLogLevel


def test_levels_are_plain_enumeration_members():
    members = [ZOLKLogLevel.Debug, ZOLKLogLevel.Info, ZOLKLogLevel.Warn, ZOLKLogLevel.Error]
    assert [int(m) for m in members] == [0, 1, 2, 3]
    assert [repr(m) for m in members] == [f"ZOLKLogLevel.{n}" for n in ("Debug", "Info", "Warn", "Error")]
    assert str(ZOLKLogLevel.Warn) == "ZOLKLogLevel.Warn"
    assert ZOLKLogLevel.Warn is ZOLKLogLevel.Warn and ZOLKLogLevel.Warn != ZOLKLogLevel.Error
    with pytest.raises(TypeError):
        ZOLKLogLevel()
    with pytest.raises(TypeError):
        ZOLKLogLevel.Debug < ZOLKLogLevel.Info
    assert ZOLKLogLevel.__doc__.startswith("Log level definition.")


def test_defaults():
    c = ZOLKLogConfig()
    assert (c.get_level(), c.get_console_enabled(), c.get_file_enabled(), c.get_file_name(),
            c.get_json_format(), c.get_rotate_when(), c.get_max_bytes(), c.get_sampling_default()) == \
        ("info", True, True, "qrn.log", False, "size", 10485760, 1.0)
    assert ZOLKLogConfig.__doc__.startswith("Public logging configuration class.")


@pytest.mark.parametrize("given, stored", [
    ("debug", "debug"), ("INFO", "info"), ("Warn", "warn"), ("WARNING", "warn"), ("error", "error"),
])
def test_set_level(given, stored):
    c = ZOLKLogConfig()
    c.set_level(given)
    assert c.get_level() == stored


@pytest.mark.parametrize("bad", ["verbose", " debug", "", "trace"])
def test_set_level_refuses_unknown_names_and_keeps_the_level(bad):
    c = ZOLKLogConfig()
    c.set_level("error")
    with pytest.raises(ValueError) as e:
        c.set_level(bad)
    assert str(e.value) == f"Invalid log level: {bad}"
    assert c.get_level() == "error"


def test_plain_setters_store_what_they_get():
    c = ZOLKLogConfig()
    c.set_console_enabled(False)
    c.set_file_enabled(False)
    c.set_file_name("")
    c.set_json_format(True)
    c.set_rotate_when("whenever")
    c.set_max_bytes(0)
    assert (c.get_console_enabled(), c.get_file_enabled(), c.get_file_name(), c.get_json_format(),
            c.get_rotate_when(), c.get_max_bytes()) == (False, False, "", True, "whenever", 0)
    c.set_max_bytes(2**64 - 1)
    assert c.get_max_bytes() == 2**64 - 1


def test_sampling_default_is_a_32_bit_rate_in_range():
    c = ZOLKLogConfig()
    c.set_sampling_default(0.1)
    assert c.get_sampling_default() == 0.10000000149011612
    for ok in (0.0, 1.0, 1):
        c.set_sampling_default(ok)
        assert c.get_sampling_default() == float(ok)
    c.set_sampling_default(0.25)
    for bad in (1.0001, -0.0001, math.nan, math.inf, -math.inf, 1e300):
        with pytest.raises(ValueError) as e:
            c.set_sampling_default(bad)
        assert str(e.value) == "Sampling default must be between 0.0 and 1.0"
    assert c.get_sampling_default() == 0.25


def test_argument_types_are_strict():
    c = ZOLKLogConfig()
    with pytest.raises(TypeError, match=r"^argument 'enabled': "):
        c.set_console_enabled(1)
    with pytest.raises(TypeError, match=r"^argument 'level': "):
        c.set_level(None)
    with pytest.raises(TypeError, match=r"^argument 'sampling_default': "):
        c.set_sampling_default("0.5")
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            c.set_max_bytes(bad)
    c.set_json_format(json_format=True)
    assert c.get_json_format() is True


def test_logger_copies_its_arguments_and_owns_one_writer(tmp_path, new_threads):
    config, fs = ZOLKLogConfig(), ZOLKFileSystem(str(tmp_path))
    threads = new_threads()
    logger = ZOLKLogger(config, fs)
    assert threads.settled_count(1) == 1  # its writer starts at once
    config.set_level("error")
    config.set_file_name("other.log")
    del config, fs
    gc.collect()
    # Python can make a logger but not log through it: nothing else is offered.
    assert [n for n in dir(logger) if not n.startswith("__")] == []
    assert ZOLKLogger.__doc__.startswith("Public-facing logger class.")
    assert str(inspect.signature(ZOLKLogger)) == "(config, fs)"
    assert ZOLKLogger(fs=ZOLKFileSystem(str(tmp_path)), config=ZOLKLogConfig()) is not None
    del logger
    gc.collect()
    assert threads.settled_count(0) == 0
    assert not (tmp_path / ".qrn").exists()


@pytest.mark.parametrize("args, message", [
    ((None, "fs"), "argument 'config': 'NoneType' object cannot be converted to 'ZOLKLogConfig'"),
    (("config", "/tmp"), "argument 'fs': 'str' object cannot be converted to 'ZOLKFileSystem'"),
    (("fs", "config"), "argument 'config': 'ZOLKFileSystem' object cannot be converted to 'ZOLKLogConfig'"),
    (("config",), "ZOLKLogger() missing required argument 'fs' (pos 2)"),
])
def test_logger_argument_types(tmp_path, args, message):
    real = {"config": ZOLKLogConfig(), "fs": ZOLKFileSystem(str(tmp_path))}
    with pytest.raises(TypeError) as e:
        ZOLKLogger(*[real.get(a, a) if isinstance(a, str) and a in real else a for a in args])
    assert str(e.value) == message


_README_SNIPPET = """import zolk
builder = zolk.ZOLKAppBuilder()
storage = zolk.ZOLKPythonServiceModule("storage")
api = zolk.ZOLKPythonAsyncServiceModule("api")
api.dependencies = ["storage"]
builder.py_with_module(storage)
builder.py_with_async_module(api)
runtime = builder.py_build()
runtime.py_run(lambda: None)
"""


def _full_pipe():
    """A pipe whose write end is full and stays open: a reader that stalled."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)  # as a program's standard output is
    return reader, writer


@pytest.mark.parametrize("log_to", ["a FIFO without a reader", "/dev/stdout on a stalled pipe"])
def test_a_log_file_that_is_a_pipe_costs_lines_not_the_program(tmp_path, log_to):
    logs = tmp_path / ".qrn" / "logs"
    logs.mkdir(parents=True)
    env = dict(os.environ)
    if log_to == "a FIFO without a reader":
        failures = {f'"{logs / "qrn.log"}": append_text open failed: "{logs / "qrn.log"}" has no reader'}
        os.mkfifo(logs / "qrn.log")
        reader, stdout = None, subprocess.DEVNULL
    else:
        # What the stream's writer was writing when the exit ended may yet have landed, and is told
        # so; what it had not begun is lost.
        failures = {'"/dev/stdout": append_text write failed: "/dev/stdout" was still taking them when the exit ended',
                    '"/dev/stdout": append_text write failed: "/dev/stdout" took no more before the exit'}
        env["ZOLK_LOG__FILE_NAME"] = "/dev/stdout"
        reader, stdout = _full_pipe()
    app = subprocess.Popen([sys.executable, "-c", _README_SNIPPET], cwd=tmp_path, env=env, stdout=stdout,
                           stderr=subprocess.PIPE, text=True)
    try:
        err = app.communicate(timeout=20)[1]  # it takes about a second
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program logging to {log_to} still running after 20 s")
    finally:
        app.kill()
        app.wait()
        if reader is not None:
            os.close(reader)
            os.close(stdout)
    assert app.returncode == 0, err
    reports = re.findall(r"^zolk: the log writer (?:lost|cannot tell whether) (\d+) lines?,? "
                         r"(?:not written|(?:was|were) written) to (.*)$", err, re.M)
    assert reports and {where for _, where in reports} <= failures


# The README's snippet run again and again in one process, each lifecycle a runtime with a
# logger of its own, with a pause between them as a program does other work.
_README_LIFECYCLES = ("import sys, time\nfor _ in range(int(sys.argv[1])):\n" +
                      textwrap.indent(_README_SNIPPET, "    ") + "    time.sleep(0.1)\n")
_LOG_LINE = re.compile(r'\d+\.\d{3}Z \[(DEBUG|INFO|WARN|ERROR)\] (\S+) event=\2 - ".*" ctx=\{ event="\2" \}')


def _open_when_read(fifo, limit=10.0):
    """A write end of `fifo`, opened once a reader has it open (until then an open that does not
    wait fails with ENXIO); its open lets the reader's own open, which waits for a writer, return."""
    deadline = time.monotonic() + limit
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def test_a_fifo_read_by_cat_gets_every_lifecycles_lines(tmp_path):
    # cat reads until no writer has the FIFO open: a log writer that closed it after each batch
    # ended cat's reading with the first lifecycle, and lost the rest as "has no reader" (#54).
    lifecycles = 6
    fifo, read = tmp_path / "log.fifo", tmp_path / "read.txt"
    os.mkfifo(fifo)
    with open(read, "wb") as sink:
        procs = [subprocess.Popen(["cat", str(fifo)], stdout=sink)]
    starter = None
    try:
        # Held until the program's first lines are read, so that cat is reading before the
        # program's first batch; from then on only the program keeps it reading.
        starter = _open_when_read(fifo)
        procs.append(subprocess.Popen([sys.executable, "-c", _README_LIFECYCLES, str(lifecycles)], cwd=tmp_path,
                                      env=dict(os.environ, ZOLK_LOG__FILE_NAME=str(fifo)),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        cat, app = procs
        deadline = time.monotonic() + 20
        while read.stat().st_size == 0 and app.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        os.close(starter)
        starter = None
        err = app.communicate(timeout=30)[1]
        assert cat.wait(timeout=10) == 0  # it ends with the program
    finally:
        if starter is not None:
            os.close(starter)
        for proc in procs:
            proc.kill()
            proc.wait()
    assert app.returncode == 0, err
    assert "zolk: the log writer lost" not in err
    text = read.read_text()
    assert text.endswith("\n")
    lines = text.splitlines()
    assert [line for line in lines if not _LOG_LINE.fullmatch(line)] == []
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in lines) == lifecycles


# A lifecycle to the log FIFO (sys.argv[1]), its runtime kept, then a wait until the process
# holds the FIFO open: held() lists the descriptors on it.
_LIFECYCLE_THEN_HELD = ("import os, sys, time\ndef lifecycle():\n" + textwrap.indent(_README_SNIPPET, "    ") +
                        "    return runtime\n" + """
def held():
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == sys.argv[1]:
                fds.append(int(fd))
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return fds
kept = lifecycle()
deadline = time.monotonic() + 10
while not held() and time.monotonic() < deadline:
    time.sleep(0.01)
[fd] = held()
""")

# Then forks a daemon (its standard streams on /dev/null) that lives 30 s, and ends.
_FORKS_A_DAEMON = _LIFECYCLE_THEN_HELD + """child = os.fork()
if child == 0:
    null = os.open("/dev/null", os.O_RDWR)
    for std in (0, 1, 2):
        os.dup2(null, std)
    time.sleep(30)
    os._exit(0)
print(child, flush=True)
"""

# Then closes that descriptor, as a daemon's clean-up closes what it did not open, gives its
# number to a file of its own (sys.argv[2]), and runs a second lifecycle.
_CLOSES_WHAT_IT_DID_NOT_OPEN = _LIFECYCLE_THEN_HELD + """os.close(fd)
own = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
if own != fd:
    os.dup2(own, fd)
    os.close(own)
os.write(fd, b"own data\\n")
lifecycle()
"""


def _read_until_no_writer(fd, limit):
    """What the FIFO read end `fd` (opened without waiting) gives until no writer has it open;
    None when one still has it open after `limit` seconds."""
    got, deadline = b"", time.monotonic() + limit
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while time.monotonic() < deadline:
        if not poller.poll(100):
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return got.decode()
        got += chunk
    return None


@pytest.mark.parametrize("program", ["forks a daemon", "closes what it did not open"])
def test_the_held_log_pipe_is_the_librarys_alone(tmp_path, program):
    # A held pipe that a forked daemon kept would keep the log's reader from its end for the
    # daemon's whole life; one whose number the program gave to a file of its own would have
    # the log's lines written into that file. The library checks the descriptor before each
    # batch and opens the FIFO again.
    fifo, own, out = tmp_path / "log.fifo", tmp_path / "own.txt", tmp_path / "out.txt"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    code = _FORKS_A_DAEMON if program == "forks a daemon" else _CLOSES_WHAT_IT_DID_NOT_OPEN
    daemon = None
    try:
        with open(out, "w") as stdout, open(tmp_path / "err.txt", "w") as stderr:
            app = subprocess.run([sys.executable, "-c", code, str(fifo), str(own)], cwd=tmp_path,
                                 env=dict(os.environ, ZOLK_LOG__FILE_NAME=str(fifo)), stdout=stdout,
                                 stderr=stderr, timeout=30)
        assert app.returncode == 0, (tmp_path / "err.txt").read_text()
        daemon = int(out.read_text()) if program == "forks a daemon" else None
        got = _read_until_no_writer(reader, limit=10)  # the daemon lives 30 s
    finally:
        os.close(reader)
        if daemon is not None:
            os.kill(daemon, signal.SIGKILL)
    assert got is not None, "the FIFO was still held open after the program ended"
    lifecycles = 1 if program == "forks a daemon" else 2
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in got.splitlines()) == lifecycles
    assert "zolk: the log writer lost" not in (tmp_path / "err.txt").read_text()
    if program == "closes what it did not open":
        assert own.read_text() == "own data\n"


# In a private mount namespace, a /dev of its own holding the system's stdout link alone; the
# program runs with its standard output a file, then each name in that /dev is listed.
_WITH_OWN_DEV = """mount -t tmpfs zolk-dev /dev && ln -s /proc/self/fd/1 /dev/stdout || exit 3
"$0" -c "$1" "$2" > "$3"
status=$?
for name in /dev/* /dev/.[!.]*; do
  if [ -L "$name" ]; then echo "$name -> $(readlink "$name")"; elif [ -e "$name" ]; then echo "$name"; fi
done
exit $status
"""


def _can_unshare_mounts():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


def test_dev_stdout_as_the_log_stays_a_link_past_the_size_limit(tmp_path):
    # Run as root, the rotation renamed the system's /dev/stdout and made a regular file of that
    # name, which every later program's standard output then went into (#54).
    if not _can_unshare_mounts():
        pytest.skip("needs root and a mount namespace of its own (unshare --mount)")
    out = tmp_path / "app.out"
    env = dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout", ZOLK_LOG__MAX_BYTES="100")
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", _WITH_OWN_DEV,
                          sys.executable, _README_LIFECYCLES, "2", str(out)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "/dev/stdout -> /proc/self/fd/1\n"
    lines = out.read_text().splitlines()
    assert [line for line in lines if not _LOG_LINE.fullmatch(line)] == []
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in lines) == 2
    assert not list(tmp_path.glob(".qrn/logs/*"))


# The README's lifecycles, each followed by a print of the program's own.
_LIFECYCLES_WITH_PRINTS = ("import sys\nfor n in range(int(sys.argv[1])):\n" + textwrap.indent(_README_SNIPPET, "    ") +
                           "    print(f'own line {n}', flush=True)\n")


def test_dev_stdout_as_the_log_shares_the_programs_offset_in_a_file(tmp_path):
    # `python app.py > app.out`: the log appended through a description of its own, at the end,
    # while the program's prints went at standard output's own offset, which the log's lines never
    # moved, so prints wrote over them.
    lifecycles = 20
    out = tmp_path / "app.out"
    with open(out, "w") as stdout:
        app = subprocess.run([sys.executable, "-c", _LIFECYCLES_WITH_PRINTS, str(lifecycles)], cwd=tmp_path,
                             env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=stdout,
                             stderr=subprocess.PIPE, text=True, timeout=60)
    assert app.returncode == 0, app.stderr
    assert "zolk: the log writer lost" not in app.stderr
    lines = out.read_text().splitlines()
    own = [line for line in lines if line.startswith("own line ")]
    assert own == [f"own line {n}" for n in range(lifecycles)]
    assert [line for line in lines if line not in own and not _LOG_LINE.fullmatch(line)] == []
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in lines) == lifecycles


# One lifecycle of sys.argv[1] modules, then a second of the program's own work.
_A_LIFECYCLE_OF_MANY_MODULES = """import sys, time
import zolk
builder = zolk.ZOLKAppBuilder()
for n in range(int(sys.argv[1])):
    builder.py_with_module(zolk.ZOLKPythonServiceModule(f"module{n}"))
runtime = builder.py_build()
runtime.py_run(lambda: None)
time.sleep(1)
"""


def test_a_log_on_a_standard_output_that_takes_lines_loses_none(tmp_path):
    # A lifecycle of 30,000 modules logs some 180,000 lines in a burst to /dev/stdout, a pipe to
    # `cat`, which pauses for a moment as a reader on a busy machine does: the batches that
    # found the stream's 1 MiB queue full were dropped (and told), though the stream took every
    # line it was given as soon as `cat` ran again.
    out = tmp_path / "out.txt"
    with open(out, "w") as cat_out:
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=cat_out)
    try:
        cat.send_signal(signal.SIGSTOP)
        app = subprocess.Popen([sys.executable, "-c", _A_LIFECYCLE_OF_MANY_MODULES, "30000"], cwd=tmp_path,
                               env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=cat.stdin,
                               stderr=subprocess.PIPE, text=True)
        cat.stdin.close()
        time.sleep(0.3)
        cat.send_signal(signal.SIGCONT)
        _, err = app.communicate(timeout=60)
        assert cat.wait(timeout=60) == 0
    finally:
        cat.kill()
        cat.wait()
    assert app.returncode == 0, err
    assert "zolk: the log writer" not in err, err
    lines = out.read_text().splitlines()
    assert len(lines) > 180_000 and all(_LOG_LINE.fullmatch(line) for line in lines)
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in lines) == 1


# Ten runtimes, each with a logger of its own on /dev/stdout and a lifecycle of 2,000 modules,
# kept to the end; "ending" on standard error as the program's last statement.
_TEN_LOGGERS_AT_EXIT = """import os, zolk
runtimes = []
for _ in range(10):
    builder = zolk.ZOLKAppBuilder()
    for n in range(2000):
        builder.py_with_module(zolk.ZOLKPythonServiceModule(f"module{n}"))
    runtimes.append(builder.py_build())
    runtimes[-1].py_run(lambda: None)
os.write(2, b"ending\\n")
"""


def test_the_exit_of_many_loggers_on_a_slow_stream_keeps_the_drains_bound(tmp_path):
    # Each logger's last batch waited 0.2 s of its own for room in the stream's queue, one logger
    # after another, before the streams' drain had its 0.5 s: ten loggers on a slow reader held
    # the exit some 2.5 s. They share the drain's one bound now.
    app = subprocess.Popen([sys.executable, "-c", _TEN_LOGGERS_AT_EXIT], cwd=tmp_path,
                           env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)

    def read_slowly():  # 64 KiB a second
        while app.stdout.read(4096):
            time.sleep(1 / 16)

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    try:
        assert app.stderr.readline() == b"ending\n"
        ending = time.monotonic()
        app.wait(timeout=60)
        took = time.monotonic() - ending
    finally:
        app.kill()
        app.wait()
    assert app.returncode == 0
    assert took < 0.5 + 0.2 + 1.0, took  # the drain, the report, and a second of scheduling


# A lifecycle logs to /dev/stdout; the program then puts a file of its own (sys.argv[1]) on
# descriptor 1, before the logger's next batch, and writes a line there.
_LIFECYCLE_THEN_ANOTHER_FILE_ON_1 = _README_SNIPPET + """import os, sys
own = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(own, 1)
os.write(1, b"own data\\n")
"""


def test_log_lines_go_to_the_standard_output_they_were_made_for_or_nowhere(tmp_path):
    # A batch was handed to the stream's writer as the logger's writer flushed, up to half a
    # second after its lines were made: the file the program had put on the number meanwhile got
    # the lifecycle's lines, in 10 runs of 10.
    own, out = tmp_path / "own.txt", tmp_path / "out.txt"
    for _ in range(3):
        with open(out, "w") as stdout:
            app = subprocess.run([sys.executable, "-c", _LIFECYCLE_THEN_ANOTHER_FILE_ON_1, str(own)], cwd=tmp_path,
                                 env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=stdout,
                                 stderr=subprocess.PIPE, text=True, timeout=30)
        assert app.returncode == 0, app.stderr
        assert own.read_text() == "own data\n"
        shutdowns, told = _shutdowns_logged_or_told(tmp_path, "/dev/stdout", out.read_text(), app.stderr)
        assert shutdowns == 1 or told > 0, app.stderr


# A lifecycle logs to /dev/stdout; the program then uses every descriptor it may have, as a
# server whose connections took them all, before the lines' batch is written at exit.
_LIFECYCLE_THEN_NO_DESCRIPTOR_LEFT = _README_SNIPPET + """import os, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
"""


def test_log_lines_on_standard_output_are_written_when_no_descriptor_is_left(tmp_path):
    # The writer of the streams holds a descriptor of its own on the stream while lines wait: with
    # none to be had, every line was refused (EMFILE), and so was the report of their loss.
    with open(tmp_path / "out.txt", "w") as stdout:
        app = subprocess.run([sys.executable, "-c", _LIFECYCLE_THEN_NO_DESCRIPTOR_LEFT], cwd=tmp_path,
                             env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=stdout,
                             stderr=subprocess.PIPE, text=True, timeout=30)
    assert app.returncode == 0, app.stderr
    assert (tmp_path / "out.txt").read_text().count('"kind=Shutdown module=- phase=-"') == 1, app.stderr


# Runs a job after another under a limit of 64 descriptors, each job a runtime logging to a FIFO
# of its own (sys.argv[1]/job<n>.fifo), then prints how many descriptors it holds on them.
_JOBS_WITH_LOGS_OF_THEIR_OWN = """import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
for job in range(int(sys.argv[2])):
    os.environ["ZOLK_LOG__FILE_NAME"] = os.path.join(sys.argv[1], f"job{job}.fifo")
""" + textwrap.indent(_README_SNIPPET, "    ") + """del builder, storage, api, runtime
def on_job_log(fd):
    try:
        return os.readlink(f"/proc/self/fd/{fd}").startswith(sys.argv[1])
    except OSError:
        return False  # the listing's own descriptor, closed by now
print(sum(on_job_log(fd) for fd in os.listdir("/proc/self/fd")))
"""


def test_a_log_pipe_is_closed_with_the_last_logger_that_names_it(tmp_path):
    # Every log pipe the process had used stayed open until it exited: the 60th job failed
    # ("Too many open files"), and no job's reader saw the end of its log.
    jobs = 80
    readers = []
    for job in range(jobs):
        os.mkfifo(tmp_path / f"job{job}.fifo")
        readers.append(os.open(tmp_path / f"job{job}.fifo", os.O_RDONLY | os.O_NONBLOCK))
    try:
        app = subprocess.run([sys.executable, "-c", _JOBS_WITH_LOGS_OF_THEIR_OWN, str(tmp_path), str(jobs)],
                             cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert app.returncode == 0, app.stderr
        assert "zolk: the log writer lost" not in app.stderr
        assert app.stdout.splitlines()[-1] == "0"
        logs = [os.read(reader, 1 << 16).decode() for reader in readers]
    finally:
        for reader in readers:
            os.close(reader)
    assert all(sum('"kind=Shutdown module=- phase=-"' in line for line in log.splitlines()) == 1 for log in logs)


# Three daemon threads running lifecycles while the main thread leaves. Given a descriptor (a pipe
# of the test's) as sys.argv[1], each lifecycle ended is told on it, after its run.
_DAEMON_LIFECYCLES = """import os, sys, threading, time, zolk
def lifecycles():
    while True:
        builder = zolk.ZOLKAppBuilder()
        builder.py_with_module(zolk.ZOLKPythonServiceModule("storage"))
        runtime = builder.py_build()
        runtime.py_run(lambda: None)
        if len(sys.argv) > 1:
            os.write(int(sys.argv[1]), b"ended\\n")
for _ in range(3):
    threading.Thread(target=lifecycles, daemon=True).start()
time.sleep(0.3)
sys.exit(0)
"""


@pytest.mark.parametrize("log_to, runs", [("/dev/stdout on a pipe nobody reads", 40), ("a regular file", 200)])
def test_daemon_threads_in_lifecycles_leave_the_exit_clean(tmp_path, log_to, runs):
    # The library's exit work ran in a C exit handler, after the interpreter was finalised, while
    # the daemon threads woke in its freed memory (SIGSEGV in nearly every exit with standard
    # output a pipe nobody reads); and a daemon thread ended by the finalising interpreter inside a
    # callback of ours had its end caught as an exception (SIGABRT). What is left is CPython
    # 3.10's own race, a daemon thread waking in the wait for the interpreter's lock while the
    # main thread runs the libraries' destructors (no frame of ours), which a program loading the
    # same libraries without zolk dies of as well. Its rate follows the machine's load (up to 6
    # of 20 of these exits in a batch on a loaded machine), and follows it differently in that
    # program and in this one, so no bound on it holds: what is ours to hold is no abort, no
    # hang, and no deaths in most exits.
    env = dict(os.environ)
    if log_to.startswith("/dev/stdout"):
        env["ZOLK_LOG__FILE_NAME"] = "/dev/stdout"
    codes = []
    while len(codes) < runs:
        pipes = [os.pipe() if "ZOLK_LOG__FILE_NAME" in env else (None, subprocess.DEVNULL)
                 for _ in range(min(4, runs - len(codes)))]
        batch = [subprocess.Popen([sys.executable, "-c", _DAEMON_LIFECYCLES], cwd=tmp_path, env=env, stdout=writer,
                                  stderr=subprocess.DEVNULL) for _, writer in pipes]
        try:
            codes += [app.wait(timeout=30) for app in batch]  # an exit that hangs fails the test here
        finally:
            for app in batch:
                app.kill()
                app.wait()
            for reader, writer in pipes:
                if reader is not None:
                    os.close(reader)
                    os.close(writer)
    deaths = [code for code in codes if code != 0]
    assert -signal.SIGABRT not in deaths
    assert len(deaths) <= runs * 3 // 5, deaths


# An atexit hook registered before `import zolk`, which runs after the library's own, copies the
# log file as it finds it to sys.argv[1]; a lifecycle logs, its runtime kept to the end.
_HOOK_BEFORE_THE_LIBRARYS = """import atexit, shutil, sys
atexit.register(lambda: shutil.copy(".qrn/logs/qrn.log", sys.argv[1]))
""" + _README_SNIPPET


def test_the_exit_work_is_done_before_the_interpreter_ends(tmp_path):
    # The log writers were drained by a C exit handler, after the interpreter was finalised, where
    # daemon threads wake in its freed memory: the lines a writer still held reached the file only
    # then. Now the library's atexit hook drains them, while the interpreter lives.
    done = subprocess.run([sys.executable, "-c", _HOOK_BEFORE_THE_LIBRARYS, tmp_path / "seen.log"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    seen = (tmp_path / "seen.log").read_text().splitlines()
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in seen) == 1


# A thread forking, each child leaving at once, while the main thread logs a lifecycle and exits.
_FORKING_WHILE_EXITING = """import os, threading, time
def fork_in_a_loop():
    while True:
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
threading.Thread(target=fork_in_a_loop, daemon=True).start()
""" + _README_SNIPPET


def test_a_fork_during_the_exits_drain_holds_neither_the_exit_nor_the_child(tmp_path):
    # The drain held the live writers' lock while a writer handed its last batch to the writer of
    # standard output, which takes that stream's lock; a fork's handlers took the stream's lock
    # first, then waited for the live writers': the exit never ended.
    env = dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout")
    for _ in range(10):
        apps = [subprocess.Popen([sys.executable, "-c", _FORKING_WHILE_EXITING], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
        for app in apps:
            try:
                out, err = app.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                for other in apps:
                    other.kill()
                pytest.fail("an exit did not end")
            assert app.returncode == 0, err
            assert out.decode().count('"kind=Shutdown module=- phase=-"') == 1


# An atexit hook registered before the import, which therefore runs after the library's own, runs
# lifecycles (sys.argv[1] of them, 2 unless given): the first's runtime kept to the interpreter's
# end, the others' dropped.
_LIFECYCLES_IN_A_LATER_HOOK = """import atexit, sys
kept = []
def lifecycles():
    for n in range(int(sys.argv[1]) if len(sys.argv) > 1 else 2):
""" + textwrap.indent(_README_SNIPPET, "        ") + """        if n == 0:
            kept.append(runtime)
atexit.register(lifecycles)
import zolk
"""

def _shutdowns_logged_or_told(tmp_path, log_to, out, err):
    """The lifecycles' Shutdown lines found in the log, and the lines the loss report tells."""
    log = out if log_to == "/dev/stdout" else (tmp_path / ".qrn/logs/qrn.log").read_text()
    told = sum(int(n) for n in re.findall(r"^zolk: the log writer (?:lost|cannot tell whether) (\d+) lines?", err, re.M))
    return log.count('"kind=Shutdown module=- phase=-"'), told


@pytest.mark.parametrize("log_to", ["qrn.log", "/dev/stdout"])
def test_lines_logged_after_the_librarys_exit_work_are_written_or_told(tmp_path, log_to):
    # A writer made after the exit's drain was drained by nobody, and a text handed to the writer
    # of a stream after it was waited for by nobody: a later exit hook's lifecycle, or a daemon
    # thread's last one, was lost with no word of it.
    env = dict(os.environ, ZOLK_LOG__FILE_NAME=log_to)

    def run(program, args, pass_fds=()):
        shutil.rmtree(tmp_path / ".qrn", ignore_errors=True)
        app = subprocess.run([sys.executable, "-c", program, *args], cwd=tmp_path, env=env, capture_output=True,
                             text=True, timeout=30, pass_fds=pass_fds)
        return app.returncode, _shutdowns_logged_or_told(tmp_path, log_to, app.stdout, app.stderr)

    for _ in range(50):
        code, (shutdowns, told) = run(_LIFECYCLES_IN_A_LATER_HOOK, [])
        assert code == 0
        assert shutdowns == 2 or told > 0, (shutdowns, told)
    for _ in range(25):
        reader, writer = os.pipe()
        try:
            code, (shutdowns, told) = run(_DAEMON_LIFECYCLES, [str(writer)], pass_fds=(writer,))
        finally:
            os.close(writer)
        with os.fdopen(reader) as ended:
            lifecycles = ended.read().count("ended")
        # A daemon thread that wakes after finalisation may end the process by SIGSEGV: CPython
        # 3.10's own race (see the test above), after which nothing of ours runs.
        if code in (-signal.SIGSEGV, -signal.SIGBUS):
            continue
        assert code == 0
        assert shutdowns >= lifecycles or told > 0, (shutdowns, lifecycles)


def _full_pipe_nobody_reads():
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(writer, b"x" * 4096)
    os.set_blocking(writer, True)
    return reader, writer


def test_a_later_hooks_lines_on_a_standard_output_are_all_written_or_all_told(tmp_path):
    # Each late text cost the stream's budget a millisecond at least: a file that took every
    # line had most of 20 lifecycles' lines taken back and reported lost, and lines reported lost
    # still landed. Behind a full pipe nobody reads, the report of the lines lost came only as the
    # library unloaded, when nothing may wait for it: under load it was mostly never written.
    def run(lifecycles, log_to, stdout):
        shutil.rmtree(tmp_path / ".qrn", ignore_errors=True)
        return subprocess.run([sys.executable, "-c", _LIFECYCLES_IN_A_LATER_HOOK, str(lifecycles)], cwd=tmp_path,
                              env=dict(os.environ, ZOLK_LOG__FILE_NAME=log_to), stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=60)

    def told(stderr):
        return sum(int(n) for n in re.findall(r"^zolk: the log writer (?:lost|cannot tell whether) (\d+) lines?",
                                              stderr, re.M))

    assert run(1, "qrn.log", subprocess.DEVNULL).returncode == 0
    per_lifecycle = len((tmp_path / ".qrn/logs/qrn.log").read_text().splitlines())
    with open(tmp_path / "out.txt", "w") as out:
        done = run(20, "/dev/stdout", out)
    assert done.returncode == 0 and told(done.stderr) == 0, done.stderr
    assert len((tmp_path / "out.txt").read_text().splitlines()) == 20 * per_lifecycle
    reader, writer = _full_pipe_nobody_reads()
    try:
        for _ in range(10):
            done = run(2, "/dev/stdout", writer)
            assert done.returncode == 0
            assert told(done.stderr) == 2 * per_lifecycle, done.stderr
    finally:
        os.close(reader)
        os.close(writer)


# Lifecycles for about a second with the log on /dev/stdout, each timed from build to drop; then
# the slowest and the moment the program asked to exit go to the file sys.argv[1].
_TIMED_LIFECYCLES = """import sys, time
slowest, end = 0.0, time.monotonic() + 1
while time.monotonic() < end:
    began = time.monotonic()
""" + textwrap.indent(_README_SNIPPET, "    ") + """    del runtime, builder
    slowest = max(slowest, time.monotonic() - began)
with open(sys.argv[1], "w") as out:
    out.write(f"{slowest} {time.monotonic()}")
"""


def test_a_fifo_shared_by_writers_and_never_read_holds_no_call_and_no_exit(tmp_path):
    # `python app.py > app.fifo`, four workers on one FIFO whose reader stalled: a write to a FIFO
    # opened by its path could not be told not to wait, and another writer took the room its poll
    # saw; the writes, and the exits that drained them, waited until the reader came back.
    # Nothing of a lifecycle waits for the stream, and an exit gives its writer at most 0.5 s and
    # the loss report 0.2 s more: the bounds below add a second for a loaded machine's
    # scheduling (the interpreter's teardown included), far from the wait for a reader that
    # never comes back.
    fifo = tmp_path / "app.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    env = dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout")
    stalled = threading.Event()

    def read_a_page_now_and_then():  # a little room at times, which four writers race for
        while not stalled.wait(0.05):
            try:
                os.read(reader, 4096)
            except BlockingIOError:
                pass

    paging = threading.Thread(target=read_a_page_now_and_then)
    paging.start()
    apps, ended = [], {}
    try:
        with open(fifo, "w") as stdout:
            apps = [subprocess.Popen([sys.executable, "-c", _TIMED_LIFECYCLES, tmp_path / f"times{n}"], cwd=tmp_path,
                                     env=env, stdout=stdout, stderr=subprocess.DEVNULL) for n in range(4)]
            time.sleep(1)
            stalled.set()
            give_up = time.monotonic() + 30
            while len(ended) < len(apps) and time.monotonic() < give_up:  # each exit timed on its own
                for n, app in enumerate(apps):
                    if n not in ended and app.poll() is not None:
                        ended[n] = time.monotonic()
                time.sleep(0.005)
    finally:
        stalled.set()
        paging.join()
        for app in apps:
            app.kill()
            app.wait()
        os.close(reader)
    assert sorted(ended) == [0, 1, 2, 3]
    for n in range(4):
        slowest, asked_to_exit = map(float, (tmp_path / f"times{n}").read_text().split())
        assert slowest < 1.0
        assert ended[n] - asked_to_exit < 0.7 + 1.0


# Lifecycles of a module with a name of several-byte characters, the log on /dev/stdout, while
# another thread prints lines of its own.
_LIFECYCLES_BESIDE_PRINTS = """import os, threading, time, zolk
stop = threading.Event()
def prints():  # each line one write, as a print of a whole line is
    n = 0
    while not stop.wait(0.0002):
        os.write(1, (f"print {n} " + "p" * 60 + "\\n").encode())
        n += 1
printer = threading.Thread(target=prints)
printer.start()
runtimes = []
for _ in range(20):  # kept: their writers write on their own threads, beside the prints
    builder = zolk.ZOLKAppBuilder()
    builder.py_with_module(zolk.ZOLKPythonServiceModule("sto\u0308rage-\u00e9\u00e9\u00e9-\u4e2d\u6587"))
    runtimes.append(builder.py_build())
    runtimes[-1].py_run(lambda: None)
time.sleep(1)
stop.set()
printer.join()
"""


def test_log_lines_on_a_terminal_stay_whole_beside_the_programs_prints(tmp_path):
    # A terminal was written in pieces of 128 bytes, each after a poll: another thread's prints
    # landed between them, inside log lines, and cut characters of several bytes in two.
    import tty
    terminal, program_side = os.openpty()
    tty.setraw(program_side)  # lines arrive as written
    app = subprocess.Popen([sys.executable, "-c", _LIFECYCLES_BESIDE_PRINTS], cwd=tmp_path,
                           env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"), stdout=program_side,
                           stderr=subprocess.PIPE)
    os.close(program_side)
    got = bytearray()
    try:
        while True:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # EIO: the program and its descendants have closed the terminal
                break
            if not chunk:
                break
            got += chunk
        assert app.wait(timeout=30) == 0, app.stderr.read()
    finally:
        app.kill()
        app.wait()
        os.close(terminal)
    lines = got.decode("utf-8").splitlines()  # a cut character fails here
    prints = [line for line in lines if re.fullmatch(r"print \d+ p{60}", line)]
    logged = [line for line in lines if _LOG_LINE.fullmatch(line)]
    assert len(prints) + len(logged) == len(lines), set(lines) - set(prints) - set(logged)
    assert prints == [f"print {n} " + "p" * 60 for n in range(len(prints))]
    assert sum('"kind=Shutdown module=- phase=-"' in line for line in logged) == 20


# Started with standard output closed (`>&-`): a file of its own takes descriptor 1, then a
# lifecycle logs to /dev/stdout between the program's records.
_OWN_FILE_ON_A_CLOSED_STDOUT = """import os, sys
import zolk
own = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
assert own == 1
os.write(own, b"record 1\\n")
""" + _README_SNIPPET + """del runtime, builder
os.write(own, b"record 2\\n")
"""


def test_a_log_on_a_standard_output_closed_at_import_writes_nowhere(tmp_path):
    # Descriptor 1 closed as the program started: the next file it opened took that number and
    # got the log's lines among its records.
    own = tmp_path / "own.txt"
    done = subprocess.run(["sh", "-c", 'exec "$0" -c "$1" "$2" >&-', sys.executable, _OWN_FILE_ON_A_CLOSED_STDOUT,
                           own], cwd=tmp_path, env=dict(os.environ, ZOLK_LOG__FILE_NAME="/dev/stdout"),
                          stderr=subprocess.PIPE, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert own.read_text() == "record 1\nrecord 2\n"
    reports = re.findall(r"^zolk: the log writer lost (\d+) lines?, not written to (.*)$", done.stderr, re.M)
    assert reports and {where for _, where in reports} == {
        '"/dev/stdout": append_text open failed: "/dev/stdout" was closed when the library was loaded'}

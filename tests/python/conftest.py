"""Fixtures shared by the Python tests."""
import os
import socket
import time

import pytest


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A working directory without configuration and without ZOLK_ variables."""
    for key in list(os.environ):
        if key.startswith("ZOLK_"):
            monkeypatch.delenv(key)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections for the whole test: a socket bound to it that
    never listens and is never given back, so that no other process's listener takes it meanwhile
    (Python sets no SO_REUSEADDR, which keeps everyone else's bind off it too)."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


class NewThreads:
    """The native threads started since this was made that are still listed. The kernel wakes a
    joiner before it removes the thread that ended, so a thread stays listed for a moment after
    its join returns: settled_count(n) reads the list again until the count is n, for up to two
    seconds, and returns the last count read, so that a thread that really stays fails the
    comparison after the deadline. Threads listed when this was made are left out: one that a
    join had just ended then does not count when it goes."""

    def __init__(self):
        self._before = set(os.listdir("/proc/self/task"))

    def settled_count(self, expected):
        deadline = time.monotonic() + 2
        while True:
            count = len(set(os.listdir("/proc/self/task")) - self._before)
            if count == expected or time.monotonic() >= deadline:
                return count
            time.sleep(0.001)


@pytest.fixture
def new_threads():
    """`new_threads()` notes the native threads listed now (the library's writers and loops add
    to them); see NewThreads."""
    return NewThreads


@pytest.fixture
def expect_plain_enumeration():
    """Checks a plain enumeration: members numbered from 0 in the given order, each one
    object shown as Class.Member."""
    def check(cls, members):
        for value, name in enumerate(members):
            member = getattr(cls, name)
            assert int(member) == value
            assert repr(member) == str(member) == f"{cls.__name__}.{name}"
            assert member is getattr(cls, name)
    return check


_SEND_SIGNAL = """import os, sys, time
time.sleep(float(sys.argv[3]))
print(time.monotonic(), flush=True)
os.kill(int(sys.argv[1]), int(sys.argv[2]))
"""


@pytest.fixture
def signal_later():
    """`signal_later(delay, signum=SIGINT)` has another process send a signal to this one after
    `delay` seconds (a blocking call keeps the interpreter lock, so no thread of this process
    could run to do it); it returns a function that waits for the sending and gives its
    time.monotonic(). SIGINT raises KeyboardInterrupt meanwhile, whatever pytest installed."""
    import signal
    import subprocess
    import sys
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    senders = []

    def later(delay, signum=signal.SIGINT):
        sender = subprocess.Popen([sys.executable, "-c", _SEND_SIGNAL, str(os.getpid()), str(int(signum)), str(delay)],
                                  stdout=subprocess.PIPE, text=True)
        senders.append(sender)
        return lambda: float(sender.communicate(timeout=10)[0])

    yield later
    for sender in senders:
        sender.kill()
        sender.wait()
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def silent_server():
    """A local TCP server that takes connections (the kernel's backlog) and never answers.
    `silent_server.closed_by_peer()` accepts the first connection and tells whether the other
    side has closed it."""
    import socket

    class Silent:
        def __init__(self):
            self.sock = socket.create_server(("127.0.0.1", 0), backlog=16)
            self.port = self.sock.getsockname()[1]

        def closed_by_peer(self, timeout=2.0):
            self.sock.settimeout(timeout)
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(timeout)
                while True:
                    try:
                        if conn.recv(65536) == b"":
                            return True
                    except (socket.timeout, ConnectionResetError) as e:
                        return isinstance(e, ConnectionResetError)

    server = Silent()
    yield server
    server.sock.close()


_ENDLESS_LINE = """import socket, sys, threading, time
server = socket.create_server(("127.0.0.1", 0), backlog=16)
print(server.getsockname()[1], flush=True)
def flood(conn):
    with conn:
        try:
            conn.recv(65536)
            conn.sendall(b"+")
            line, stop = b"x" * 65536, time.monotonic() + float(sys.argv[1])
            while time.monotonic() < stop:
                conn.sendall(line)
        except OSError:
            pass
    print("closed", flush=True)
while True:
    conn, _ = server.accept()
    print("accepted", flush=True)
    threading.Thread(target=flood, args=(conn,), daemon=True).start()
"""


@pytest.fixture
def endless_line_server():
    """A local TCP server, in a process of its own (a blocking call keeps the interpreter lock),
    that answers the first request of each connection with a status line without end: "+",
    then "x" for as long as the client reads, up to 20 s. `endless_line_server.closed_by_peer()`
    tells whether every connection it took has been closed by the other side."""
    import subprocess
    import sys
    import threading

    class Endless:
        def __init__(self):
            self.process = subprocess.Popen([sys.executable, "-c", _ENDLESS_LINE, "20"], stdout=subprocess.PIPE, text=True)
            self.port = int(self.process.stdout.readline())
            self.events = []
            self.changed = threading.Condition()
            threading.Thread(target=self._follow, daemon=True).start()

        def _follow(self):
            for line in self.process.stdout:
                with self.changed:
                    self.events.append(line.strip())
                    self.changed.notify_all()

        def closed_by_peer(self, timeout=2.0):
            def all_closed():
                accepted = self.events.count("accepted")
                return accepted > 0 and self.events.count("closed") == accepted
            with self.changed:
                return self.changed.wait_for(all_closed, timeout)

    server = Endless()
    yield server
    server.process.kill()
    server.process.wait()


def stderr_once_it_shows(capfd, text, limit=5.0):
    """What the process wrote on standard error, read until `text` is in it or `limit` passed: the
    library's own lines reach it through a writer thread of its own, a moment after the call."""
    shown = ""
    deadline = time.monotonic() + limit
    while text not in shown and time.monotonic() < deadline:
        time.sleep(0.005)
        shown += capfd.readouterr().err
    return shown

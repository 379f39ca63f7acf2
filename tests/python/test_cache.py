"""The in-process cache as Python sees it: the manager's round trips, statistics and errors,
the entry and statistics records, the events, the settings and the cache module."""
import datetime
import decimal
import fractions
import gc
import inspect
import os
import subprocess
import sys
import threading
import time

import pytest

import zolk
from zolk import (ZOLKCacheBackendType as BackendType, ZOLKCacheConfig, ZOLKCachedValue, ZOLKCacheEvent,
                  ZOLKCacheManager, ZOLKCacheModule, ZOLKCachePolicy, ZOLKCacheStats)

CLASSES = ["ZOLKCacheModule", "ZOLKCacheManager", "ZOLKCacheConfig", "ZOLKCacheBackendType", "ZOLKCachePolicy",
           "ZOLKCacheStats", "ZOLKCachedValue", "ZOLKCacheEvent"]


def test_classes_stand_at_top_level_and_in_the_submodule_in_order():
    assert [n for n in zolk.cache.__all__] == CLASSES
    top = [n for n in zolk.__all__ if n in CLASSES]
    assert top == CLASSES
    for name in CLASSES:
        assert getattr(zolk, name) is getattr(zolk.cache, name)
    for variant in ("ZOLKCacheEvent_Invalidate", "ZOLKCacheEvent_InvalidatePattern", "ZOLKCacheEvent_Clear"):
        assert not hasattr(zolk, variant) and not hasattr(zolk.cache, variant)


# ---- The manager ----

def test_round_trip_of_texts():
    m = ZOLKCacheManager()
    for text in ["hello", "", 'a "quote", a \\ and a\nnewline', "été 😀", "x" * 10_000]:
        assert m.set("k", text, None) is None
        assert m.get("k") == text
    assert m.get("missing") is None


def test_methods_and_signatures():
    sigs = {name: str(inspect.signature(getattr(ZOLKCacheManager, name)))
            for name in ("get", "set", "delete", "exists", "clear", "stats", "cleanup_expired")}
    assert sigs == {"get": "(self, /, key)", "set": "(self, /, key, value, ttl_seconds)",
                    "delete": "(self, /, key)", "exists": "(self, /, key)", "clear": "(self, /)",
                    "stats": "(self, /)", "cleanup_expired": "(self, /)"}
    assert str(inspect.signature(ZOLKCacheManager)) == "()"


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.set("k", "v"), TypeError, "set() missing required argument 'ttl_seconds' (pos 3)"),
    (lambda m: m.set("k", 1, None), TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
    (lambda m: m.set(b"k", "v", None), TypeError, "argument 'key': 'bytes' object cannot be converted to 'str'"),
    (lambda m: m.set("k", "v", "1"), TypeError, "argument 'ttl_seconds': 'str' object cannot be converted to 'int'"),
    (lambda m: m.get(None), TypeError, "argument 'key': 'NoneType' object cannot be converted to 'str'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as e:
        call(ZOLKCacheManager())
    assert str(e.value) == text


@pytest.mark.parametrize("ttl", [-1, 2**64])
def test_lifetime_out_of_range_is_an_overflow(ttl):
    m = ZOLKCacheManager()
    with pytest.raises(OverflowError):
        m.set("k", "v", ttl)
    assert not m.exists("k")


def test_keyword_arguments():
    m = ZOLKCacheManager()
    m.set(key="k", value="v", ttl_seconds=None)
    assert m.get(key="k") == "v"
    assert m.delete(key="k") is True


def start_of_a_second():
    """Sleeps into a second of the wall clock that has just begun: an entry with a lifetime of
    one second written now is read back live however slow the machine, as long as it takes
    less than most of a second to do so."""
    time.sleep(1.01 - time.time() % 1)


def test_lifetimes():
    m = ZOLKCacheManager()
    start_of_a_second()
    m.set("zero", "v", 0)
    m.set("forever", "v", 2**64 - 1)  # saturates: never expires
    m.set("none", "v", None)
    m.set("short", "v", 1)
    assert m.get("zero") is None
    assert m.get("forever") == "v" and m.get("none") == "v" and m.get("short") == "v"
    time.sleep(1.05 - time.time() % 1)  # the next whole second: the one-second entry is now due
    assert m.exists("short") is False
    assert m.get("forever") == "v"


def test_delete_exists_clear_and_cleanup():
    m = ZOLKCacheManager()
    m.set("a", "1", None)
    assert m.exists("a") and not m.exists("b")
    assert m.delete("a") is True
    assert m.delete("a") is False
    for k in ("x", "y", "z"):
        m.set(k, "v", 0)
    m.set("live", "v", None)
    assert m.cleanup_expired() == 3
    assert m.cleanup_expired() == 0
    assert m.clear() is None
    assert m.get("live") is None


def test_statistics_count_gets_only():
    m = ZOLKCacheManager()
    s = m.stats()
    assert (s.hits, s.misses, s.entries, s.avg_hit_rate) == (0, 0, 0, 0.0)
    m.set("k", "v", None)
    m.get("k")
    m.get("k")
    m.get("nope")
    m.exists("k")
    m.delete("nope")
    m.clear()
    s = m.stats()
    assert (s.hits, s.misses) == (2, 1)
    assert (s.entries, s.memory_usage_bytes, s.hit_count, s.miss_count, s.eviction_count) == (0, 0, 0, 0, 0)
    # A copy: later calls do not change it.
    m.get("k")
    assert s.misses == 1


class _Key(str):
    """A str subclass: it names the same entry as the str of its text."""


def test_a_value_read_before_is_never_served_after_a_change():
    # Each read is made twice: the second is answered from the strs read before.
    m = ZOLKCacheManager()
    steps = [
        (lambda: m.set("k", "one", None), "one"),
        (lambda: m.set("k", "two", None), "two"),
        (lambda: m.set(_Key("k"), "three", None), "three"),
        (lambda: m.delete("k"), None),
        (lambda: m.set("k", "été", None), "été"),
        (lambda: m.delete(_Key("k")), None),
        (lambda: m.set("k", "four", 3600), "four"),
        (lambda: m.clear(), None),
        (lambda: m.set("k", "five", None), "five"),
        (lambda: m.set("k", "born expired", 0), None),
        (lambda: m.set("k", "six", None), "six"),
        (lambda: m.cleanup_expired(), "six"),
    ]
    for change, want in steps:
        change()
        assert (m.get("k"), m.get(_Key("k")), m.get("k")) == (want, want, want)


class _Finalized:
    """Garbage in a reference cycle that runs `then` when a collection finds it."""

    def __init__(self, then):
        self.then = then
        self.cycle = self

    def __del__(self):
        self.then()


def _set_from_another_thread(m):
    # The finalizer waits, and lets the other thread run, until the write is done.
    writer = threading.Thread(target=m.set, args=("k", "new", 3600))
    writer.start()
    writer.join()


@pytest.mark.parametrize("change, want", [
    (lambda m: m.delete("k"), None),
    (lambda m: m.set("k", "new", 3600), "new"),
    (lambda m: m.clear(), None),
    (_set_from_another_thread, "new"),
], ids=["delete", "rewrite", "clear", "another-thread"])
def test_a_change_made_while_a_get_stores_its_str_is_not_undone(change, want):
    # A get of a key with a lifetime makes a tuple for its memo entry after the backend read;
    # with the lowest threshold that allocation starts the collection, and the finalizer
    # changes the key in between.
    m = ZOLKCacheManager()
    get = m.get  # made now: the call itself should allocate nothing the collector counts
    threshold = gc.get_threshold()
    try:
        for _ in range(20):
            m.set("k", "alive", 3600)
            gc.collect()
            _Finalized(lambda: change(m))
            gc.set_threshold(1)
            get("k")
            gc.set_threshold(*threshold)
            gc.collect()
            assert (m.get("k"), m.get("k"), m.exists("k")) == (want, want, want is not None)
    finally:
        gc.set_threshold(*threshold)


def test_a_value_read_before_expires_in_its_second_and_every_read_counts():
    m = ZOLKCacheManager()
    start_of_a_second()
    m.set("short", "v", 1)
    m.set("long", "w", None)
    assert [m.get("short") for _ in range(3)] == ["v"] * 3
    assert [m.get("long") for _ in range(1000)] == ["w"] * 1000
    s = m.stats()
    assert (s.hits, s.misses) == (1003, 0)
    time.sleep(1.05 - time.time() % 1)  # the next whole second: the one-second entry is now due
    assert m.get("short") is None
    assert m.get("long") == "w"
    s = m.stats()
    assert (s.hits, s.misses) == (1004, 1)


def test_managers_do_not_share_entries():
    a, b = ZOLKCacheManager(), ZOLKCacheManager()
    a.set("k", "v", None)
    assert b.get("k") is None


def test_many_events_neither_block_nor_fail():
    m = ZOLKCacheManager()
    for i in range(500):
        m.set(f"k{i}", "v", None)
        m.delete(f"k{i}")
    m.clear()


def test_calls_inside_a_running_lifecycle_are_refused():
    m = ZOLKCacheManager()
    m.set("k", "v", None)
    runtime = zolk.ZOLKAppBuilder().py_build()
    with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
        runtime.py_run(lambda: m.get("k"))
    with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
        runtime.py_run(lambda: ZOLKCacheModule(ZOLKCacheConfig()))
    assert m.get("k") == "v"


# ---- Entry and statistics records ----

def test_cached_value():
    now = int(time.time())
    v = ZOLKCachedValue("x", None)
    assert (v.value, v.expires_at) == ("x", None)
    assert now <= v.last_accessed <= now + 1
    assert not v.is_expired()
    assert ZOLKCachedValue("x", 0).is_expired()
    assert ZOLKCachedValue(value="x", ttl_seconds=2**64 - 1).expires_at == 2**64 - 1
    d = ZOLKCachedValue.default()
    assert (d.value, d.expires_at) == ("", None)
    d.last_accessed = None
    assert d.touch() is None and d.last_accessed >= now
    d.expires_at = 5
    assert d.is_expired()
    d.expires_at = None
    assert not d.is_expired()
    assert str(inspect.signature(ZOLKCachedValue)) == "(value, ttl_seconds)"
    assert ZOLKCachedValue.__doc__.splitlines()[-1].startswith("Cached value wrapper with TTL and LRU support.")
    assert ZOLKCachedValue.value.__doc__ == "The cached value as a string"
    with pytest.raises(TypeError):
        ZOLKCachedValue("x")
    with pytest.raises(OverflowError):
        ZOLKCachedValue("x", -1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del v.value


def test_cache_stats_record():
    s = ZOLKCacheStats()
    fields = ("hits", "misses", "entries", "memory_usage_bytes", "avg_hit_rate", "hit_count", "miss_count",
              "eviction_count")
    assert all(getattr(s, f) == 0 for f in fields)
    assert all(getattr(ZOLKCacheStats.default_stats(), f) == 0 for f in fields)
    for number in (1, 1.0, fractions.Fraction(1, 1), decimal.Decimal("1")):  # whatever float() takes
        s.avg_hit_rate = number
        assert s.avg_hit_rate == 1.0 and isinstance(s.avg_hit_rate, float)
    with pytest.raises(TypeError, match="^argument 'avg_hit_rate': must be real number, not str$"):
        s.avg_hit_rate = "0.5"
    assert s.avg_hit_rate == 1.0
    s.hits = 2**64 - 1
    with pytest.raises(OverflowError):
        s.misses = -1
    with pytest.raises(TypeError, match=r"^argument 'hits': 'str' object cannot be converted to 'int'$"):
        s.hits = "1"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del s.hits
    assert ZOLKCacheStats.__doc__.endswith("Cache statistics")


# ---- Events ----

def test_event_classes():
    inv = ZOLKCacheEvent.Invalidate(key="a")
    assert type(inv).__name__ == "ZOLKCacheEvent_Invalidate" and isinstance(inv, ZOLKCacheEvent)
    assert inv.key == "a" and ZOLKCacheEvent.Invalidate.__match_args__ == ("key",)
    pat = ZOLKCacheEvent.InvalidatePattern("user:*")
    assert pat.pattern == "user:*" and ZOLKCacheEvent.InvalidatePattern.__match_args__ == ("pattern",)
    clear = ZOLKCacheEvent.Clear()
    assert len(clear) == 0 and not clear and ZOLKCacheEvent.Clear.__match_args__ == ()
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        clear[0]
    with pytest.raises(TypeError):
        ZOLKCacheEvent.Clear(1)
    with pytest.raises(TypeError):
        ZOLKCacheEvent()
    with pytest.raises(TypeError):
        ZOLKCacheEvent.Invalidate()
    with pytest.raises(AttributeError):
        inv.key = "b"
    match pat:
        case ZOLKCacheEvent.InvalidatePattern(p):
            assert p == "user:*"
    # The base class takes subclasses; a variant does not.
    type("Mine", (ZOLKCacheEvent,), {})
    with pytest.raises(TypeError):
        type("Mine", (ZOLKCacheEvent.Clear,), {})


# ---- Settings ----

@pytest.mark.parametrize("cls, first_sentence", [
    (ZOLKCacheConfig, "Main cache configuration structure."),
    (ZOLKCachePolicy, "Cache policy for individual cache entries."),
    (BackendType, "Cache backend type enumeration."),
])
def test_settings_docstrings_open_with_their_sentence(cls, first_sentence):
    assert cls.__doc__ == first_sentence or cls.__doc__.startswith(first_sentence + " ")


def test_config_defaults():
    for c in (ZOLKCacheConfig(), ZOLKCacheConfig.default_config()):
        assert (c.enabled, c.default_ttl_secs, c.max_memory_mb, c.cleanup_interval_secs, c.redis_pool_size) == \
            (True, 3600, 512, 300, 10)
        assert int(c.backend_type) == 0
        assert c.redis_url == "redis://127.0.0.1:6379"
    assert ZOLKCacheConfig.redis_url.__doc__ == "Redis connection URL (if using Redis or Hybrid backend)"


def test_config_fields_convert_strictly():
    c = ZOLKCacheConfig()
    c.backend_type = BackendType.Hybrid
    got = c.backend_type
    assert int(got) == 2 and repr(got) == str(got) == "ZOLKCacheBackendType.Hybrid"
    assert got is not BackendType.Hybrid and got != BackendType.Hybrid
    with pytest.raises(OverflowError):
        c.default_ttl_secs = -1
    assert c.default_ttl_secs == 3600
    with pytest.raises(TypeError, match=r"^argument 'enabled': 'int' object cannot be converted to 'bool'$"):
        c.enabled = 1
    with pytest.raises(TypeError, match="^argument 'backend_type': "):
        c.backend_type = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.redis_url


def test_backend_type_members():
    assert [int(getattr(BackendType, m)) for m in ("Memory", "Redis", "Hybrid")] == [0, 1, 2]
    assert repr(BackendType.Redis) == "ZOLKCacheBackendType.Redis"
    with pytest.raises(TypeError):
        BackendType()


def test_policy():
    for p in (ZOLKCachePolicy(), ZOLKCachePolicy.default_policy()):
        assert (p.ttl, p.refresh_on_access, p.max_size) == (datetime.timedelta(hours=1), False, None)
    p = ZOLKCachePolicy()
    p.ttl = None
    assert p.ttl is None
    p.ttl = datetime.timedelta(seconds=90, microseconds=5)
    assert p.ttl == datetime.timedelta(seconds=90, microseconds=5)
    with pytest.raises(ValueError):
        p.ttl = datetime.timedelta(seconds=-1)
    with pytest.raises(TypeError, match="^argument 'ttl': "):
        p.ttl = 90
    p.max_size = 1024
    with pytest.raises(OverflowError):
        p.max_size = -1
    assert p.max_size == 1024
    assert ZOLKCachePolicy.ttl.__doc__ == "Time-to-live for cache entries"


# ---- The cache module ----

def test_module_over_memory():
    mod = ZOLKCacheModule(ZOLKCacheConfig())
    assert mod.get_cache_manager_status() == "Cache manager initialized with backend: Memory"
    with pytest.raises(TypeError, match="^argument 'config': "):
        ZOLKCacheModule(None)


def test_module_config_is_a_copy_both_ways():
    config = ZOLKCacheConfig()
    mod = ZOLKCacheModule(config)
    config.enabled = False
    assert mod.config.enabled is True
    mod.config.enabled = False
    assert mod.config.enabled is True
    hybrid = ZOLKCacheConfig()
    hybrid.backend_type = BackendType.Hybrid
    hybrid.max_memory_mb = 7
    mod.config = hybrid
    assert mod.get_cache_manager_status() == "Cache manager initialized with backend: Hybrid"
    assert mod.config.max_memory_mb == 7
    with pytest.raises(TypeError, match="^argument 'config': "):
        mod.config = 1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del mod.config
    assert type(mod).config.__doc__ == "Cache configuration"


# ---- The cache module over Redis ----

def _module_connections(redis_client, db):
    return [c for c in redis_client.client_list() if c["db"] == str(db)]


@pytest.mark.parametrize("kind, db", [("Redis", 14), ("Hybrid", 15)])
def test_module_keeps_a_redis_connection_while_it_lives(kind, db, new_threads):
    import gc

    import redis
    peer = redis.Redis(host="127.0.0.1", port=6379)
    config = ZOLKCacheConfig()
    config.backend_type = getattr(BackendType, kind)
    config.redis_url = f"redis://127.0.0.1:6379/{db}"
    threads = new_threads()
    mod = ZOLKCacheModule(config)
    assert mod.get_cache_manager_status() == f"Cache manager initialized with backend: {kind}"
    # The connection outlives the constructor's call, on one background thread of its own.
    assert len(_module_connections(peer, db)) == 1
    assert threads.settled_count(1) == 1
    del mod
    gc.collect()
    assert threads.settled_count(0) == 0
    deadline = time.monotonic() + 2  # the server notices the closed connection on its own time
    while _module_connections(peer, db) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _module_connections(peer, db) == []


def _socket_links():
    links = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            links.add(os.readlink(f"/proc/self/fd/{fd}"))
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            pass
    return {link for link in links if link.startswith("socket:")}


def test_a_program_the_process_starts_inherits_no_redis_connection():
    # A child that held the module's connection would keep it open for its whole life, unseen
    # by the server, whatever the module does: subprocess with close_fds=False, os.system and
    # os.execv all hand over every descriptor that is not close-on-exec.
    config = ZOLKCacheConfig()
    config.backend_type = BackendType.Redis
    config.redis_url = "redis://127.0.0.1:6379/12"
    before = _socket_links()
    mod = ZOLKCacheModule(config)
    connection = _socket_links() - before  # the module's, and any other the library opened meanwhile
    assert connection
    child = subprocess.run(["/bin/sh", "-c", "readlink /proc/$$/fd/*"], close_fds=False, capture_output=True,
                           text=True, timeout=10)
    assert child.stdout and not connection & set(child.stdout.split()), child.stdout
    del mod


def test_module_falls_back_to_memory_silently_on_a_closed_port(closed_port):
    config = ZOLKCacheConfig()
    config.backend_type = BackendType.Redis
    config.redis_url = f"redis://user:secret@127.0.0.1:{closed_port}"
    start = time.monotonic()
    mod = ZOLKCacheModule(config)  # after the connection's back-off, at most 12.6 s of delays
    assert time.monotonic() - start < 30  # room for a loaded machine, far from retrying for ever
    assert mod.get_cache_manager_status() == "Cache manager initialized with backend: Redis"
    assert mod.config.redis_url == config.redis_url


# A server whose answer never comes whole: silent, or answering with a line without end (which
# once kept the connection's thread searching the growing line, deaf to the call giving up).
@pytest.mark.parametrize("peer", ["silent_server", "endless_line_server"])
def test_ctrl_c_ends_a_wait_on_a_redis_that_never_answers(peer, request, signal_later, new_threads):
    import redis
    server = request.getfixturevalue(peer)
    config = ZOLKCacheConfig()
    config.backend_type = BackendType.Redis
    config.redis_url = f"redis://127.0.0.1:{server.port}/1"  # its SELECT is never answered whole
    threads = new_threads()
    sent = signal_later(0.5)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        ZOLKCacheModule(config)
    ended = time.monotonic()
    assert ended - start > 0.3 and ended - sent() < 1.0
    # The abandoned connection is closed and its thread gone; the next construction connects.
    assert server.closed_by_peer() and threads.settled_count(0) == 0
    config.redis_url = "redis://127.0.0.1:6379/13"
    mod = ZOLKCacheModule(config)
    assert len(_module_connections(redis.Redis(host="127.0.0.1", port=6379), 13)) == 1
    del mod


def test_ctrl_c_is_raised_in_place_of_a_result_the_work_still_made(silent_server, signal_later):
    # A construction cut short still ends with a module (the fall-back to memory), yet the
    # caller gets KeyboardInterrupt from the call itself: a caller in C, map() here, makes no
    # further call after Ctrl-C (the second construction would connect to `untouched`).
    import socket
    untouched = socket.create_server(("127.0.0.1", 0), backlog=16)
    configs = []
    for port in (silent_server.port, untouched.getsockname()[1]):
        config = ZOLKCacheConfig()
        config.backend_type = BackendType.Redis
        config.redis_url = f"redis://127.0.0.1:{port}/1"
        configs.append(config)
    sent = signal_later(0.5)
    with pytest.raises(KeyboardInterrupt):
        list(map(ZOLKCacheModule, configs))
    assert time.monotonic() - sent() < 1.0
    untouched.settimeout(0.2)
    with untouched, pytest.raises(socket.timeout):
        untouched.accept()


def test_clear_gives_the_table_memory_back():
    # Measured in a fresh interpreter, whose memory nothing else of this test run has moved.
    # The values' own blocks may stay with the allocator; the table, most of the memory, must go.
    script = """if True:
        import os, zolk
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        m = zolk.ZOLKCacheManager()
        empty = rss()
        for i in range(500_000):
            m.set(f"k{i}", "v", None)
        full = rss()
        m.clear()
        print(full - empty, rss() - empty)
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    grown, kept = map(int, done.stdout.split())
    assert grown > 20 << 20 and kept < grown / 2, (grown, kept)


_FORKING_SERVER = """import gc, os, sys, threading
import redis
from zolk import ZOLKCacheBackendType, ZOLKCacheConfig, ZOLKCacheModule
config = ZOLKCacheConfig()
config.backend_type = ZOLKCacheBackendType.Redis
config.redis_url = "redis://127.0.0.1:6379/11"
mod = ZOLKCacheModule(config)
for ending in ("drop", "exit") * 6:
    pid = os.fork()
    if pid == 0:
        # The worker's own threads take over what the parent's threads left in its memory.
        workers = [threading.Thread(target=len, args=((),)) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        if ending == "drop":
            del mod
            gc.collect()
            os._exit(0)
        sys.exit(0)
    print(ending, os.waitpid(pid, 0)[1], flush=True)
peer = redis.Redis(host="127.0.0.1", port=6379)
print("parent's connections", len([c for c in peer.client_list() if c["db"] == "11"]))
"""


def test_a_forked_worker_leaves_the_parents_redis_connection_alone():
    # A pre-fork server: the parent keeps a Redis-backed module; each worker starts and joins
    # threads, then drops its copy of the module or exits with it, and must end cleanly.
    done = subprocess.run([sys.executable, "-c", _FORKING_SERVER], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["drop 0", "exit 0"] * 6 + ["parent's connections 1"], done.stderr


_FORKING_WHILE_THREADS_USE_THE_CACHE = """import os, threading
from zolk import ZOLKCacheManager
manager = ZOLKCacheManager()
stop = threading.Event()
def use(n):
    while not stop.is_set():
        manager.set(f"thread {n}", "value", None)
        manager.get(f"thread {n}")
threads = [threading.Thread(target=use, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        manager.set("child", "its own", None)
        os._exit(0 if manager.get("child") == "its own" else 1)
    print(os.waitpid(pid, 0)[1], flush=True)
stop.set()
for thread in threads:
    thread.join()
"""


def test_a_child_forked_while_threads_use_the_cache_can_use_its_copy():
    # Calls on the in-process cache keep the interpreter lock, which fork() holds too: no
    # thread is inside one when the child is made, so none of its locks is held there.
    done = subprocess.run([sys.executable, "-c", _FORKING_WHILE_THREADS_USE_THE_CACHE], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["0"] * 10, done.stderr

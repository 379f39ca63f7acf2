"""The in-process cache from Python: ZOLKCacheManager against a dict and cachetools.TTLCache.

get and set run over 1,000 present keys with 40-character values, each candidate looping
itself so that only the calls are timed; get three ways: the method taken once into a local,
called directly on the object each time, and `map(method, keys)`. Memory is the growth of the resident set while
1,000,000 entries go in, each candidate measured in a fresh interpreter, rounds alternating.
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare  # noqa: E402

import cachetools  # noqa: E402
import zolk  # noqa: E402

N_KEYS = 1_000
VALUE = "v" * 40
MEMORY_ENTRIES = 1_000_000


def key_list(n: int) -> list[str]:
    return [f"key:{i:07d}" for i in range(n)]


def bench_get() -> None:
    keys = key_list(N_KEYS)
    manager = zolk.ZOLKCacheManager()
    d: dict[str, str] = {}
    ttl = cachetools.TTLCache(maxsize=N_KEYS * 2, ttl=3600)
    for k in keys:
        manager.set(k, VALUE, None)
        d[k] = VALUE
        ttl[k] = VALUE
    assert all(manager.get(k) == VALUE for k in keys)

    def zolk_loop(n: int) -> None:
        get = manager.get
        for _ in range(n // N_KEYS):
            for k in keys:
                get(k)

    def dict_loop(n: int) -> None:
        get = d.get
        for _ in range(n // N_KEYS):
            for k in keys:
                get(k)

    def ttl_loop(n: int) -> None:
        get = ttl.get
        for _ in range(n // N_KEYS):
            for k in keys:
                get(k)

    def zolk_direct(n: int) -> None:
        for _ in range(n // N_KEYS):
            for k in keys:
                manager.get(k)

    def dict_direct(n: int) -> None:
        for _ in range(n // N_KEYS):
            for k in keys:
                d.get(k)

    def zolk_map(n: int) -> None:
        for _ in range(n // N_KEYS):
            for _ in map(manager.get, keys):
                pass

    def dict_map(n: int) -> None:
        for _ in range(n // N_KEYS):
            for _ in map(d.get, keys):
                pass

    compare("get, 1,000 present keys", zolk_loop, dict_loop, loops=True, inner=100_000, peer_name="dict.get")
    compare("manager.get(k) called directly, 1,000 present keys", zolk_direct, dict_direct, loops=True,
            inner=100_000, peer_name="dict.get")
    compare("map(get, keys), 1,000 present keys", zolk_map, dict_map, loops=True, inner=100_000,
            peer_name="dict.get")
    compare("get, 1,000 present keys", zolk_loop, ttl_loop, loops=True, inner=100_000, peer_name="TTLCache.get")


def bench_set() -> None:
    keys = key_list(N_KEYS)
    manager = zolk.ZOLKCacheManager()
    d: dict[str, str] = {}

    def zolk_loop(n: int) -> None:
        put = manager.set
        for _ in range(n // N_KEYS):
            for k in keys:
                put(k, VALUE, None)

    def dict_loop(n: int) -> None:
        put = d.__setitem__
        for _ in range(n // N_KEYS):
            for k in keys:
                put(k, VALUE)

    compare("set, 1,000 keys", zolk_loop, dict_loop, loops=True, inner=100_000, peer_name="dict.__setitem__")


# Run in a fresh interpreter: fills one candidate and prints the resident-set growth in bytes.
MEMORY_CHILD = r"""
import sys, zolk
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
n, which = int(sys.argv[1]), sys.argv[2]
value = "v" * 40
before = rss()
if which == "zolk":
    m = zolk.ZOLKCacheManager()
    for i in range(n):
        m.set(f"key:{i:07d}", value[:39] + str(i % 10), None)
else:
    d = {}
    for i in range(n):
        d[f"key:{i:07d}"] = value[:39] + str(i % 10)
print(rss() - before)
"""


def bench_memory(rounds: int = 3) -> None:
    per_entry = {"zolk": [], "dict": []}
    for r in range(rounds):
        for which in (("zolk", "dict") if r % 2 == 0 else ("dict", "zolk")):
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(MEMORY_ENTRIES), which],
                                 check=True, capture_output=True, text=True).stdout
            per_entry[which].append(int(out) / MEMORY_ENTRIES)
    z, d = statistics.median(per_entry["zolk"]), statistics.median(per_entry["dict"])
    print(f"memory, {MEMORY_ENTRIES:,} entries of 40-character values: zolk {z:.1f} B/entry, "
          f"dict {d:.1f} B/entry, median ratio zolk/dict = {z / d:.2f}x")


if __name__ == "__main__":
    bench_get()
    if "--get" in sys.argv:
        sys.exit()
    bench_set()
    bench_memory()

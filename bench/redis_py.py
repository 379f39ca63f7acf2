"""redis-py GET and SET on 127.0.0.1:6379, for the record beside bench/native/redis_cache.cpp.

Python cannot reach the Redis cache backend's operations, so this is no comparison: it shows
what the same two commands cost a Python program through redis-py on the same server.

    .venv/bin/python bench/redis_py.py
"""
from __future__ import annotations

import statistics
import time

import redis

KEY = "zolk:bench:key"
VALUE = "v" * 100
CALLS = 5000
ROUNDS = 9


def per_call_us(fn) -> float:
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter_ns() - start) / CALLS / 1000


def main() -> None:
    client = redis.Redis(host="127.0.0.1", port=6379)
    client.set(KEY, VALUE)
    for name, fn in (("SET", lambda: client.set(KEY, VALUE)), ("GET", lambda: client.get(KEY))):
        times = [per_call_us(fn) for _ in range(ROUNDS)]
        print(f"redis-py {name}: {statistics.median(times):.1f} us per call")
    client.delete(KEY)


if __name__ == "__main__":
    main()

"""redis-py GET and SET, and an RPUSH+BLPOP pair, on 127.0.0.1:6379, for the record beside
bench/native/redis_cache.cpp and bench/native/redis_queue.cpp.

Python cannot reach the Redis cache or queue backends' operations, so this is no comparison: it
shows what the same commands cost a Python program through redis-py on the same server.

    .venv/bin/python bench/redis_py.py
"""
from __future__ import annotations

import statistics
import time

import redis

KEY = "zolk:bench:key"
VALUE = "v" * 100
QUEUE_KEY = "zolk:bench:queue"
# A queue entry of the size the native benchmark sends: a message with a 100-byte payload.
ENTRY = '{"id":"' + "0" * 36 + '","payload":[' + ",".join(["109"] * 100) + '],"headers":{},' \
    '"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0},"retry_count":0,"max_retries":3}'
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
    queue = redis.Redis(host="127.0.0.1", port=6379, db=4)
    times = [per_call_us(lambda: (queue.rpush(QUEUE_KEY, ENTRY), queue.blpop([QUEUE_KEY], 5))) for _ in range(ROUNDS)]
    print(f"redis-py RPUSH+BLPOP: {statistics.median(times):.1f} us per pair")


if __name__ == "__main__":
    main()

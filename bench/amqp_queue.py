"""The AMQP queue against pika's BlockingConnection doing the same from Python.

10,000 messages (the same JSON form zolk publishes, persistent) published to a fresh durable
queue, then consumed and acknowledged one by one. zolk cannot be reached from Python for
queues, so its side is the native benchmark's `--zolk-once` run (build/bench/bench_amqp_queue),
timed inside that process; the two alternate over several rounds.

    cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
    cmake --build build/bench --target bench_amqp_queue
    .venv/bin/python bench/amqp_queue.py
"""
import json
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pika

MESSAGES = 10_000
ROUNDS = 5
NATIVE = Path(__file__).resolve().parent.parent / "build" / "bench" / "bench_amqp_queue"


def body(i):
    # The shape of zolk's JSON form of a message, built the way a Python program would.
    now = time.time_ns()
    return json.dumps({
        "id": str(uuid.uuid4()),
        "payload": list(f"message number {i}".encode()),
        "headers": {},
        "timestamp": {"secs_since_epoch": now // 10**9, "nanos_since_epoch": now % 10**9},
        "retry_count": 0,
        "max_retries": 3,
    }, separators=(",", ":")).encode()


def pika_round():
    name = f"zolk-bench-pika-{uuid.uuid4()}"
    bodies = [body(i) for i in range(MESSAGES)]
    with pika.BlockingConnection(pika.URLParameters("amqp://guest:guest@127.0.0.1:5672/%2F")) as connection:
        channel = connection.channel()
        channel.queue_declare(queue=name, durable=True)
        properties = pika.BasicProperties(delivery_mode=2)
        start = time.perf_counter()
        for b in bodies:
            channel.basic_publish(exchange="", routing_key=name, body=b, properties=properties)
        received = 0
        for method, _properties, b in channel.consume(name, auto_ack=False):
            json.loads(b)
            channel.basic_ack(method.delivery_tag)
            received += 1
            if received == MESSAGES:
                break
        seconds = time.perf_counter() - start
        channel.cancel()
        channel.queue_delete(queue=name)
    return seconds


def zolk_round():
    out = subprocess.run([str(NATIVE), "--zolk-once"], check=True, capture_output=True, text=True)
    return float(out.stdout)


def main():
    if not NATIVE.exists():
        sys.exit(f"build {NATIVE} first (see this file's docstring)")
    zolk, peer = [], []
    for _ in range(ROUNDS):
        zolk.append(zolk_round())
        peer.append(pika_round())
    z, p = statistics.median(zolk), statistics.median(peer)
    print(f"publish, then consume and ack, {MESSAGES:,} messages: zolk {z * 1e3:.1f} ms, "
          f"pika BlockingConnection {p * 1e3:.1f} ms, median ratio zolk/peer = {z / p:.2f}x")


if __name__ == "__main__":
    main()

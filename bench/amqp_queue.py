"""The AMQP queue's confirmed sends against pika's BlockingConnection with confirm_delivery().

10,000 messages (the same JSON form zolk publishes, persistent) published to a fresh durable
queue, each send done when the broker confirms it. pika's blocking channel in confirm mode
waits for each publish's confirm before the next can start, so its loop is one send at a time
however the caller is organised; zolk is timed both one send at a time and with 64 sends in
flight on one producer. zolk cannot be reached from Python for queues, so its side is the
native benchmark's `--zolk-once` run (build/bench/bench_amqp_queue), timed inside that
process; the two alternate over several rounds.

    cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
    cmake --build build/bench --target bench_amqp_queue
    .venv/bin/python bench/amqp_queue.py [rounds]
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
        channel.confirm_delivery()
        properties = pika.BasicProperties(delivery_mode=2)
        start = time.perf_counter()
        for b in bodies:
            channel.basic_publish(exchange="", routing_key=name, body=b, properties=properties)
        seconds = time.perf_counter() - start
        channel.queue_delete(queue=name)
    return seconds


def zolk_round():
    out = subprocess.run([str(NATIVE), "--zolk-once"], check=True, capture_output=True, text=True)
    sequential, in_flight = (float(x) for x in out.stdout.split())
    return sequential, in_flight


def main():
    if not NATIVE.exists():
        sys.exit(f"build {NATIVE} first (see this file's docstring)")
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    sequential, in_flight, peer = [], [], []
    for round_ in range(rounds):
        # Alternating which side goes first, so neither always meets a warmer broker.
        if round_ % 2 == 0:
            z = zolk_round()
            peer.append(pika_round())
        else:
            peer.append(pika_round())
            z = zolk_round()
        sequential.append(z[0])
        in_flight.append(z[1])
    p = statistics.median(peer)
    for what, zolk in (("one after another", sequential), ("64 in flight", in_flight)):
        z = statistics.median(zolk)
        print(f"{MESSAGES:,} confirmed sends, zolk {what}: zolk {z * 1e3:.1f} ms, "
              f"pika BlockingConnection confirm_delivery() {p * 1e3:.1f} ms, "
              f"ratio of the medians zolk/peer = {z / p:.2f}x ({p / z:.1f}x faster)")


if __name__ == "__main__":
    main()

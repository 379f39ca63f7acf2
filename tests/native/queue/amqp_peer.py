"""pika as the other side of the AMQP queue tests (tests/native/queue/amqp_queue_test.cpp).

  amqp_peer.py publish QUEUE      publishes each line of stdin as one message, with confirms
  amqp_peer.py consume QUEUE N    acknowledges N messages and prints one JSON line for each:
                                  {"body": <text>, "delivery_mode": <int or null>}
  amqp_peer.py declare-transient QUEUE   declares QUEUE not durable
  amqp_peer.py delete QUEUE       deletes QUEUE

Every wait is bounded: one connection attempt, socket and handshake time-outs, and a deadline
for consume, so that a missing broker fails the calling test instead of hanging it.
"""
import json
import sys
import time

import pika

PARAMS = pika.URLParameters("amqp://guest:guest@127.0.0.1:5672/%2F?connection_attempts=1&socket_timeout=5"
                            "&stack_timeout=10&blocked_connection_timeout=10")


def publish(channel, queue):
    channel.confirm_delivery()
    for line in sys.stdin.read().splitlines():
        channel.basic_publish(exchange="", routing_key=queue, body=line.encode())


def consume(channel, queue, count):
    deadline = time.monotonic() + 10
    got = 0
    while got < count and time.monotonic() < deadline:
        method, properties, body = channel.basic_get(queue=queue, auto_ack=False)
        if method is None:
            time.sleep(0.01)
            continue
        channel.basic_ack(method.delivery_tag)
        print(json.dumps({"body": body.decode(), "delivery_mode": properties.delivery_mode}))
        got += 1
    if got < count:
        sys.exit(f"consume: {got} of {count} messages within 10 s")


def main():
    command, queue = sys.argv[1], sys.argv[2]
    with pika.BlockingConnection(PARAMS) as connection:
        channel = connection.channel()
        if command == "publish":
            publish(channel, queue)
        elif command == "consume":
            consume(channel, queue, int(sys.argv[3]))
        elif command == "declare-transient":
            channel.queue_declare(queue=queue, durable=False)
        elif command == "delete":
            channel.queue_delete(queue=queue)


if __name__ == "__main__":
    main()

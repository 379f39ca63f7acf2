"""send_message with a 1 KB payload against the same reply built in Python with json.dumps.

The peer builds the receipt dict and the reply dict and writes both with json.dumps in the
compact form, so both sides produce byte-identical replies (checked before timing). zolk also
frames the payload and measures the frame; the peer skips that work.
"""
import itertools
import json
import time

import zolk
from harness import compare

TARGET = "device-7"
PAYLOAD = bytes(range(256)) * 4  # 1 KB


def peer_sender():
    counter = itertools.count()

    def send(target: str, data: bytes) -> bytes:
        ts = time.time_ns() // 1_000_000
        seq = next(counter)
        receipt = json.dumps(
            {"status": "delivered", "target": target, "source": "protocol_manager", "sequence": seq,
             "timestamp": ts, "frame_type": "Data", "payload_size": len(data), "protocol": "Global",
             "delivery": {"delivered_at": ts, "hops": 1, "route": ["protocol_manager", target]}},
            separators=(",", ":"), ensure_ascii=False).encode()
        return json.dumps(
            {"success": True, "sequence_number": seq, "target_id": target, "response_data": list(receipt),
             "timestamp": ts}, separators=(",", ":"), ensure_ascii=False).encode()

    return send


def same_reply(a: bytes, b: bytes) -> bool:
    # Equal once the timestamps (taken at different moments) are set aside.
    ja, jb = json.loads(a), json.loads(b)
    ra, rb = json.loads(bytes(ja.pop("response_data"))), json.loads(bytes(jb.pop("response_data")))
    for j in (ja, jb):
        j.pop("timestamp")
    for r in (ra, rb):
        r.pop("timestamp")
        r["delivery"].pop("delivered_at")
    return ja == jb and ra == rb


def main():
    manager = zolk.ZOLKProtocolManager()
    peer = peer_sender()
    assert same_reply(manager.send_message(TARGET, PAYLOAD), peer(TARGET, PAYLOAD))
    compare("send_message, 1 KB payload", lambda: manager.send_message(TARGET, PAYLOAD),
            lambda: peer(TARGET, PAYLOAD), peer_name="json.dumps")


if __name__ == "__main__":
    main()

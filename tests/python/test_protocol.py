import json
import time

import pytest

import zolk

P = zolk.protocol
Manager = zolk.ZOLKProtocolManager


def expected_text(members):
    # The byte form of replies and receipts: compact, minimal escaping, UTF-8 as it stands.
    return json.dumps(members, separators=(",", ":"), ensure_ascii=False).encode()


def receipt_members(target, sequence, timestamp, payload_size, protocol="Global"):
    return {"status": "delivered", "target": target, "source": "protocol_manager", "sequence": sequence,
            "timestamp": timestamp, "frame_type": "Data", "payload_size": payload_size, "protocol": protocol,
            "delivery": {"delivered_at": timestamp, "hops": 1, "route": ["protocol_manager", target]}}


TARGETS = ["node-1", "", 'say "hi"', "back\\slash", "tab\tnew\nline\r\x08\x0c", "\x00\x01\x1f\x7f",
           "gr\u00fc\u00dfe \u20ac \U0001F600", "</script>"]


@pytest.mark.parametrize("target", TARGETS)
def test_reply_and_receipt_are_byte_exact(target):
    m = Manager()
    payload = bytes(range(256)) * 4
    # Whole milliseconds from integer nanoseconds: a float clock can round just below a
    # millisecond boundary and put `after` one behind the reply's timestamp.
    before = time.time_ns() // 1_000_000
    reply = m.send_message(target, payload)
    after = time.time_ns() // 1_000_000

    parsed = json.loads(reply)
    assert list(parsed) == ["success", "sequence_number", "target_id", "response_data", "timestamp"]
    ts = parsed["timestamp"]
    assert before <= ts <= after
    receipt = expected_text(receipt_members(target, 0, ts, len(payload)))
    assert reply == expected_text({"success": True, "sequence_number": 0, "target_id": target,
                                   "response_data": list(receipt), "timestamp": ts})
    assert parsed["success"] is True and parsed["target_id"] == target
    assert json.loads(bytes(parsed["response_data"])) == receipt_members(target, 0, ts, len(payload))


def test_sequence_numbers_count_up_across_both_send_methods_and_refusals_take_none():
    m = Manager()
    assert json.loads(m.send_message("a", b""))["sequence_number"] == 0
    for bad in (bytearray(b"x"), "text", memoryview(b"x"), None):
        with pytest.raises(TypeError, match="^argument 'data': "):
            m.send_message("a", bad)
    with pytest.raises(TypeError, match="^argument 'target': "):
        m.send_message(b"a", b"x")
    with pytest.raises(TypeError, match="^argument '_flags': "):
        m.send_message_with_flags("a", b"x", 0)
    reply = json.loads(m.send_message(target="a", data=b"x"))
    assert reply["sequence_number"] == 1


def test_empty_payload_is_counted_with_size_zero():
    receipt = json.loads(bytes(json.loads(Manager().send_message("t", b""))["response_data"]))
    assert receipt["payload_size"] == 0
    assert receipt["frame_type"] == "Data" and receipt["protocol"] == "Global"


def test_manager_properties_and_connection_lookups():
    m = Manager()
    proto = m.default_protocol
    assert (int(proto), repr(proto), str(proto)) == (0, "ZOLKProtocolType.Global", "ZOLKProtocolType.Global")
    assert proto is not P.ZOLKProtocolType.Global and proto != P.ZOLKProtocolType.Global
    assert m.default_protocol is not proto
    assert type(m.stats) is zolk.ZOLKProtocolStats and m.stats is not m.stats
    assert m.get_connection_info("c1") is None
    assert m.get_connection_info(connection_id="") is None
    assert m.close_connection("c1") is False
    for prop in ("stats", "default_protocol"):
        with pytest.raises(AttributeError):
            setattr(m, prop, None)
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(m, prop)


def test_methods_that_take_unreachable_records_refuse_anything_python_has():
    m = Manager()
    with pytest.raises(TypeError, match="^argument 'config': "):
        m.initialize(None)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        m.build_response_data("t", {"payload": []}, 0, 0)
    with pytest.raises(TypeError):
        m.build_response_data("t")


def test_documentation_texts():
    assert Manager.__doc__ == "Protocol manager" and Manager.__text_signature__ == "()"
    docs = {"initialize": "Initialize manager", "send_message": "Send message (sync version for Python)",
            "send_message_with_flags": "Send message with flags (sync version for Python)",
            "build_response_data": "", "get_connection_info": "Get connection info (sync version for Python)",
            "close_connection": "Close connection (sync version for Python)"}
    for name, doc in docs.items():
        assert getattr(Manager, name).__doc__ == doc
    assert Manager.send_message_with_flags.__text_signature__ == "($self, target, data, _flags)"
    assert Manager.build_response_data.__text_signature__ == "($self, target, frame, sequence, timestamp)"


ENUMS = [
    ("ZOLKFrameType", ["Data", "Control", "Heartbeat", "Ack", "Error"], "Frame type enumeration"),
    ("ZOLKProtocolType", ["Global", "Private"], "Protocol type enumeration"),
    ("ZOLKSecurityLevel", ["None", "Standard", "High", "Military"], "Security level"),
    ("ZOLKProtocolHealth", ["Healthy", "Degraded", "Unhealthy", "Unknown"], "Protocol health status"),
    ("ZOLKProtocolStatus", ["Inactive", "Initializing", "Ready", "Error"], "Protocol status"),
    ("ZOLKConnectionState", ["Disconnected", "Connecting", "Connected", "Disconnecting"], "Connection state"),
]


@pytest.mark.parametrize("cls, members, doc", ENUMS)
def test_enumerations(cls, members, doc):
    E = getattr(zolk, cls)
    assert getattr(P, cls) is E and E.__doc__ == doc
    for i, name in enumerate(members):
        m = getattr(E, name)
        assert (int(m), repr(m), str(m)) == (i, f"{cls}.{name}", f"{cls}.{name}")
        assert getattr(E, name) is m
    with pytest.raises(TypeError):
        E()


RECORDS = {"ZOLKFrame": "Protocol frame", "ZOLKFrameHeader": "Frame header", "ZOLKProtocolStats": "Protocol statistics",
           "ZOLKConnectionInfo": "Connection information", "ZOLKProtocolConfig": "Protocol configuration",
           "ZOLKMessageFlags": "Message flags for protocol messages", "ZOLKConnectionStats": "Connection statistics",
           "ZOLKFrameBuilder": None, "ZOLKFrameParser": None}


@pytest.mark.parametrize("name", RECORDS)
def test_records_cannot_be_made_from_python(name):
    cls = getattr(P, name)
    for args in ((), (1,), ("x", b"y")):
        with pytest.raises(TypeError):
            cls(*args)
    if RECORDS[name]:
        assert cls.__doc__ == RECORDS[name]
    assert [k for k in vars(cls) if not k.startswith("__")] == []


def test_where_the_classes_stand():
    assert P.__all__ == [
        "ZOLKProtocolManager", "ZOLKProtocolType", "ZOLKProtocolConfig", "ZOLKProtocolStatus", "ZOLKProtocolStats",
        "ZOLKConnectionState", "ZOLKConnectionStats", "ZOLKProtocolHealth", "ZOLKFrame", "ZOLKFrameHeader",
        "ZOLKFrameType", "ZOLKConnectionInfo", "ZOLKMessageFlags", "ZOLKSecurityLevel", "ZOLKFrameParser",
        "ZOLKFrameBuilder"]
    assert not hasattr(zolk, "ZOLKFrameBuilder") and not hasattr(zolk, "ZOLKFrameParser")
    assert P.ZOLKProtocolManager is Manager

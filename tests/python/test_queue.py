"""The queue subsystem from Python: messages, statistics, settings, the backend choice, the
manager class and the queue module."""
import inspect
import re

import pytest

import zolk

Q = zolk.queue
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_registration_order():
    assert Q.__all__ == ["ZOLKQueueModule", "ZOLKQueueConfig", "ZOLKQueueManager", "ZOLKQueueMessage",
                         "ZOLKQueueStats", "ZOLKQueueBackendType", "ZOLKRetryPolicy", "ZOLKDeadLetterConfig"]
    top = zolk.__all__
    start = top.index("ZOLKQueueModule")
    assert top[start:start + 8] == Q.__all__
    for name in Q.__all__:
        assert getattr(zolk, name) is getattr(Q, name)


# ---- Messages and statistics ----

@pytest.mark.parametrize("payload, text", [
    (b"hi", "hi"), (bytearray(b"hi"), "hi"), ([104, 105], "hi"), ((104, 105), "hi"), (range(104, 106), "hi"),
    (b"", ""), (b"\xff\x41", "\ufffdA"), (b"caf\xc3\xa9", "caf\u00e9"),
])
def test_message_takes_any_byte_sequence(payload, text):
    m = zolk.ZOLKQueueMessage(payload)
    assert m.get_payload_string() == text
    assert UUID4.match(m.get_id())


@pytest.mark.parametrize("payload, error, message", [
    ("hi", TypeError, "argument 'payload': 'str' object cannot be converted to 'list'"),
    (5, TypeError, "argument 'payload': 'int' object cannot be converted to 'Sequence'"),
    ([1.5], TypeError, "argument 'payload': 'float' object cannot be converted to 'int'"),
    ([256], OverflowError, "out of range integral type conversion attempted"),
    ([-1], OverflowError, "out of range integral type conversion attempted"),
])
def test_message_refuses_what_is_not_bytes(payload, error, message):
    with pytest.raises(error) as e:
        zolk.ZOLKQueueMessage(payload)
    assert str(e.value) == message


def test_message_from_text_and_identity():
    m = zolk.ZOLKQueueMessage.py_new_with_string("caf\u00e9s")
    assert m.get_payload_string() == "caf\u00e9s"
    assert zolk.ZOLKQueueMessage(b"x").get_id() != zolk.ZOLKQueueMessage(b"x").get_id()
    with pytest.raises(TypeError) as e:
        zolk.ZOLKQueueMessage.py_new_with_string(b"x")
    assert str(e.value) == "argument 'payload': 'bytes' object cannot be converted to 'str'"
    # Nothing else of a message is reachable, and it has no value semantics of its own.
    public = {n for n in dir(m) if not n.startswith("_")}
    assert public == {"get_id", "get_payload_string", "py_new_with_string"}
    assert m != zolk.ZOLKQueueMessage(b"x") and m == m


def test_stats_record():
    s = zolk.ZOLKQueueStats("orders")
    assert {n for n in dir(s) if not n.startswith("_")} == set()
    with pytest.raises(TypeError) as e:
        zolk.ZOLKQueueStats(3)
    assert str(e.value) == "argument 'queue_name': 'int' object cannot be converted to 'str'"


def test_record_signatures_and_docs():
    assert str(inspect.signature(zolk.ZOLKQueueMessage)) == "(payload)"
    assert str(inspect.signature(zolk.ZOLKQueueStats)) == "(queue_name)"
    assert zolk.ZOLKQueueMessage.py_new_with_string.__text_signature__ == "(payload)"
    assert zolk.ZOLKQueueMessage.get_id.__text_signature__ == "($self)"
    assert zolk.ZOLKQueueMessage.__doc__ == (
        "Message structure for queue operations.\n\nThis struct represents a message that can be sent to and "
        "received from queues. It includes\na unique ID, payload, headers, timestamp, and retry information.")
    assert zolk.ZOLKQueueStats.__doc__ == (
        "Statistics for queue monitoring.\n\nThis struct contains comprehensive statistics about a queue's "
        "performance and usage.")


# ---- Settings and the backend choice ----

CONFIG_DEFAULTS = {
    "enabled": True, "connection_string": "memory://localhost", "max_connections": 10,
    "message_max_size": 1048576, "consumer_timeout_ms": 30000, "producer_timeout_ms": 5000,
}


def config_values(c):
    values = {name: getattr(c, name) for name in CONFIG_DEFAULTS}
    values["backend"] = int(c.backend_type)
    return values


def test_config_defaults_and_factories():
    expected = dict(CONFIG_DEFAULTS, backend=0)
    assert config_values(zolk.ZOLKQueueConfig()) == expected
    assert config_values(zolk.ZOLKQueueConfig.py_new_with_memory_backend()) == expected
    redis = zolk.ZOLKQueueConfig.py_new_with_redis_backend("not even a URL")
    assert config_values(redis) == dict(expected, backend=3, connection_string="not even a URL")


@pytest.mark.parametrize("cls, values", [
    (zolk.ZOLKQueueConfig, {"enabled": False, "connection_string": "redis://h", "max_connections": 0,
                            "message_max_size": 2**64 - 1, "consumer_timeout_ms": 0, "producer_timeout_ms": 1}),
    (zolk.ZOLKRetryPolicy, {"max_retries": 2**32 - 1, "initial_delay_ms": 5, "max_delay_ms": 2**64 - 1,
                            "backoff_multiplier": -1.5}),
    (zolk.ZOLKDeadLetterConfig, {"enabled": True, "max_retry_count": 0, "dead_letter_queue_name": "",
                                 "ttl_hours": 2**32 - 1}),
])
def test_properties_read_back_what_was_written(cls, values):
    obj = cls()
    for name, value in values.items():
        setattr(obj, name, value)
        assert getattr(obj, name) == value and type(getattr(obj, name)) is type(value)


@pytest.mark.parametrize("cls, name, value, error", [
    (zolk.ZOLKQueueConfig, "max_connections", -1, OverflowError),
    (zolk.ZOLKQueueConfig, "max_connections", 2**32, OverflowError),
    (zolk.ZOLKQueueConfig, "message_max_size", 2**64, OverflowError),
    (zolk.ZOLKQueueConfig, "backend_type", 3, TypeError),
    (zolk.ZOLKQueueConfig, "enabled", 1, TypeError),
    (zolk.ZOLKQueueConfig, "connection_string", b"x", TypeError),
    (zolk.ZOLKRetryPolicy, "backoff_multiplier", "2", TypeError),
    (zolk.ZOLKRetryPolicy, "max_retries", 1.0, TypeError),
    (zolk.ZOLKDeadLetterConfig, "ttl_hours", 2**32, OverflowError),
])
def test_properties_refuse_wrong_types_and_ranges(cls, name, value, error):
    obj = cls()
    with pytest.raises(error) as e:
        setattr(obj, name, value)
    if error is TypeError:
        assert str(e.value).startswith(f"argument '{name}': ")


def test_properties_cannot_be_deleted_and_are_documented():
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del zolk.ZOLKQueueConfig().enabled
    assert [n for n, v in vars(zolk.ZOLKQueueConfig).items() if type(v).__name__ == "getset_descriptor"] == [
        "enabled", "backend_type", "connection_string", "max_connections", "message_max_size",
        "consumer_timeout_ms", "producer_timeout_ms"]
    assert zolk.ZOLKQueueConfig.backend_type.__doc__ == "The type of queue backend to use"
    assert zolk.ZOLKRetryPolicy.backoff_multiplier.__doc__ == (
        "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)")
    assert zolk.ZOLKDeadLetterConfig.max_retry_count.__doc__ == (
        "Maximum number of retry attempts before a message is sent to the dead letter queue")


def test_retry_and_dead_letter_settings():
    p = zolk.ZOLKRetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (3, 1000, 60000, 2.0)
    # Accepted as passed: nothing relates the delays or bounds the multiplier.
    p = zolk.ZOLKRetryPolicy.py_new_with_values(0, 5000, 100, -1.0)
    assert (p.max_retries, p.initial_delay_ms, p.max_delay_ms, p.backoff_multiplier) == (0, 5000, 100, -1.0)
    d = zolk.ZOLKDeadLetterConfig()
    assert (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours) == (False, 3, "dead_letter", 24)
    d = zolk.ZOLKDeadLetterConfig.py_new_enabled("failed", 48)
    assert (d.enabled, d.max_retry_count, d.dead_letter_queue_name, d.ttl_hours) == (True, 3, "failed", 48)


@pytest.mark.parametrize("name, value", [
    ("RabbitMQ", 1), ("Kafka", 2), ("REDIS", 3), ("memory", 0), ("\u212aafka", 2),
    (" redis", 0), ("amqp", 0), ("rabbit", 0), ("", 0), ("redis\u0130", 0),
])
def test_backend_type_from_string(name, value):
    assert int(zolk.ZOLKQueueBackendType.from_string(name)) == value


def test_backend_type_members_compare_by_identity():
    T = zolk.ZOLKQueueBackendType
    assert [int(m) for m in (T.Memory, T.RabbitMQ, T.Kafka, T.Redis)] == [0, 1, 2, 3]
    assert repr(T.Kafka) == str(T.Kafka) == "ZOLKQueueBackendType.Kafka"
    assert T.Memory == T.Memory and T.Memory is T.Memory
    parsed, read = T.from_string("memory"), zolk.ZOLKQueueConfig().backend_type
    assert parsed != T.Memory and read != T.Memory and parsed != read
    assert int(parsed) == int(read) == int(T.Memory) == 0
    c = zolk.ZOLKQueueConfig()
    c.backend_type = T.Redis
    assert int(c.backend_type) == 3
    with pytest.raises(TypeError):
        T()
    assert T.__doc__ == ("Enum representing supported queue backend types.\n\nThis enum defines the different "
                         "queue backends that can be used with the ZOLK queue system.")


def test_settings_signatures_and_docs():
    assert str(inspect.signature(zolk.ZOLKQueueConfig)) == "()"
    assert zolk.ZOLKQueueConfig.py_new_with_redis_backend.__text_signature__ == "(connection_string)"
    assert zolk.ZOLKRetryPolicy.py_new_with_values.__text_signature__ == (
        "(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)")
    assert zolk.ZOLKDeadLetterConfig.py_new_enabled.__text_signature__ == "(dead_letter_queue_name, ttl_hours)"
    assert zolk.ZOLKQueueBackendType.from_string.__text_signature__ == "(s)"
    assert zolk.ZOLKQueueConfig.__doc__.startswith("Main queue configuration structure.\n\nThis structure contains")


# ---- Manager and module ----

def test_manager_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        zolk.ZOLKQueueManager()
    methods = ["create_queue", "get_queue", "list_queues", "delete_queue"]
    assert [n for n in vars(zolk.ZOLKQueueManager) if not n.startswith("_")] == methods
    assert zolk.ZOLKQueueManager.create_queue.__text_signature__ == "($self, name)"
    assert zolk.ZOLKQueueManager.list_queues.__text_signature__ == "($self)"
    assert zolk.ZOLKQueueManager.__doc__.startswith("Central queue management component.\n\n")


def test_module_is_built_at_once_and_offers_nothing(project):
    a, b = zolk.ZOLKQueueModule(), zolk.ZOLKQueueModule()
    assert a is not b
    assert list(project.iterdir()) == []  # nothing written
    assert [n for n in dir(a) if n not in dir(object()) + ["__module__"]] == []
    assert str(inspect.signature(zolk.ZOLKQueueModule)) == "()"
    for args, kwargs in [((1,), {}), ((), {"config": None})]:
        with pytest.raises(TypeError):
            zolk.ZOLKQueueModule(*args, **kwargs)
    with pytest.raises(TypeError):
        type("Sub", (zolk.ZOLKQueueModule,), {})


def test_module_is_refused_inside_a_running_lifecycle(project):
    runtime = zolk.ZOLKAppBuilder().py_build()
    with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
        runtime.py_run(lambda: zolk.ZOLKQueueModule())

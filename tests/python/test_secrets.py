"""Objects holding a secret show none of it in repr or str, nor in the exceptions their failing
operations raise. Error texts and log lines on the native side: tests/native/secrets/."""
import pytest

import zolk
from conftest import stderr_once_it_shows

SECRETS = ("db-pw-3e9a", "redis-pw-7f3a", "amqp-pw-91c2", "jwt-key-5d8e", "client-secret-2b6f", "access-tok-8a0c",
           "refresh-tok-6c3b", "auth-code-4e1d")


def assert_no_secret(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, text


def secret_holders(port):
    db = zolk.ZOLKDatabaseConfig.create_postgres()
    db.set_password("db-pw-3e9a")
    cache_config = zolk.ZOLKCacheConfig()
    cache_config.redis_url = f"redis://:redis-pw-7f3a@127.0.0.1:{port}"
    rabbitmq = zolk.ZOLKQueueConfig()
    rabbitmq.backend_type = zolk.ZOLKQueueBackendType.RabbitMQ
    rabbitmq.connection_string = f"amqps://guest:amqp-pw-91c2@broker.invalid:{port}/%2f"
    provider = zolk.ZOLKOAuthProvider("p", "P", "client", "client-secret-2b6f", f"http://127.0.0.1:{port}/a",
                                      f"http://127.0.0.1:{port}/t", f"http://127.0.0.1:{port}/me", ["openid"], True)
    return [
        db, zolk.ZOLKDatabasePool(db), cache_config,
        zolk.ZOLKQueueConfig.py_new_with_redis_backend(f"redis://:redis-pw-7f3a@127.0.0.1:{port}"),
        zolk.ZOLKQueueConfig.py_new_with_redis_backend(f"amqp://guest:amqp-pw-91c2@127.0.0.1:{port}/%2f"),
        zolk.ZOLKJWTManager("jwt-key-5d8e", 60), provider,
        zolk.ZOLKOAuthToken("access-tok-8a0c", "Bearer", "refresh-tok-6c3b", None, 60),
        zolk.ZOLKAuthConfig("jwt-key-5d8e", ["p"], f"redis://:redis-pw-7f3a@127.0.0.1:{port}", 60, 60, True, False,
                            True, zolk.ZOLKCacheBackendType.Memory),
        rabbitmq,
    ]


def test_repr_and_str_show_no_secret(closed_port):
    for holder in secret_holders(closed_port):
        assert_no_secret(repr(holder), str(holder))


def test_failures_name_no_secret(closed_port):
    port = closed_port
    provider = secret_holders(port)[6]
    manager = zolk.ZOLKOAuthManager()
    manager.register_provider(provider)
    calls = [
        lambda: manager.exchange_code_for_token("p", "auth-code-4e1d", "http://cb"),
        lambda: manager.refresh_token("p", "refresh-tok-6c3b"),
        lambda: manager.get_user_info("p", "access-tok-8a0c"),
        lambda: manager.revoke_token("p", "access-tok-8a0c"),
        lambda: zolk.ZOLKAuthModule(zolk.ZOLKAuthConfig(
            "jwt-key-5d8e", [], "", 60, 60, True, False, True, zolk.ZOLKCacheBackendType.Memory)
        ).validate_jwt_token("access-tok-8a0c"),
        lambda: zolk.ZOLKAuthModule(zolk.ZOLKAuthConfig(
            "jwt-key-5d8e", [], f"rediss://:redis-pw-7f3a@127.0.0.1:{port}", 60, 60, True, False, True,
            zolk.ZOLKCacheBackendType.Redis)),
    ]
    raised = 0
    for call in calls:
        try:
            result = call()
        except RuntimeError as failure:
            raised += 1
            assert_no_secret(str(failure), repr(failure))
        else:
            assert_no_secret(repr(result))
    assert raised >= 5  # the provider's four exchanges and the refused Redis address


# Addresses whose secret stood where no redaction looked: a parameter outside the query (a path
# parameter, a '?' left out), a secret named by a word of OAuth's own (PKCE's code_verifier)
# or by the short "pw", and a proxy from the environment that curl quotes back whole when it cannot use it.
URL_SECRET = "url-pw-5a1f"
ADDRESSES = [
    ("cache warning", f"redis://127.0.0.1:{{port}}/0;password={URL_SECRET}"),
    ("cache warning", f"redis://127.0.0.1:{{port}}/0&password={URL_SECRET}"),
    ("oauth failure", f"http://127.0.0.1:{{port}}/t;jsessionid={URL_SECRET}"),
    ("oauth failure", f"http://127.0.0.1:{{port}}/t?code_verifier={URL_SECRET}"),
    ("cache warning", f"redis://127.0.0.1:{{port}}/0?pw={URL_SECRET}"),
    ("oauth failure", f"http://127.0.0.1:{{port}}/t?pw={URL_SECRET}"),
    ("oauth failure through a proxy", f"http://user:{URL_SECRET}@proxy.invalid:99999"),
    ("oauth failure through a proxy", f"user:{URL_SECRET}@proxy.invalid:99999"),
    ("oauth failure through a proxy", f"socks9://user:{URL_SECRET}@proxy.invalid"),
    ("oauth failure through a proxy", f"http://user:{URL_SECRET} x@proxy.invalid"),
]


def oauth_failures(url):
    provider = zolk.ZOLKOAuthProvider("p", "P", "client", "s", url, url, url, [], True)
    manager = zolk.ZOLKOAuthManager()
    manager.register_provider(provider)
    texts = []
    for call in (lambda: manager.exchange_code_for_token("p", "code", "http://cb"),
                 lambda: manager.refresh_token("p", "r"), lambda: manager.get_user_info("p", "a"),
                 lambda: manager.revoke_token("p", "a")):
        with pytest.raises(RuntimeError, match="^External error: error sending request for url ") as failure:
            call()
        texts.append(str(failure.value))
    return "\n".join(texts)


@pytest.mark.parametrize("place, address", ADDRESSES)
def test_an_address_is_shown_without_its_secret(place, address, closed_port, capfd, monkeypatch):
    address = address.format(port=closed_port)
    if place == "cache warning":
        config = zolk.ZOLKCacheConfig()
        config.backend_type = zolk.ZOLKCacheBackendType.Hybrid
        config.redis_url = address
        zolk.ZOLKCacheModule(config)
        shown = stderr_once_it_shows(capfd, "Falling back to memory backend")
        assert "Falling back to memory backend" in shown
    elif place == "oauth failure":
        shown = oauth_failures(address)
    else:
        for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("http_proxy", address)
        shown = oauth_failures(f"http://127.0.0.1:{closed_port}/t")
        assert "proxy" in shown
    assert URL_SECRET not in shown, shown

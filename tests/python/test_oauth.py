"""OAuth as Python sees it, against a stub identity provider in its own process
(tests/python/oauth_stub.py): the registry, the authorization URL, the exact requests of the four
exchanges and their answers; then the authentication module, with PyJWT as the oracle."""
import inspect
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import warnings

import jwt
import pytest

import zolk
from zolk import (ZOLKAuthConfig, ZOLKAuthModule, ZOLKCacheBackendType, ZOLKOAuthManager, ZOLKOAuthProvider,
                  ZOLKOAuthToken, ZOLKOAuthUserInfo)

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "oauth_stub.py")
SECRET = "s3cr3t & =+"
CALLBACK = "http://localhost:8080/auth/callback"


class Stub:
    """One stub provider process: `script` sets its answers, `requests` reads what it received."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def control(self, path, data=None):
        req = urllib.request.Request(self.base + path, data=None if data is None else json.dumps(data).encode())
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.read()

    def script(self, **paths):
        self.control("/_script", {"/" + k.replace("__", "/"): v for k, v in paths.items()})

    def requests(self):
        return json.loads(self.control("/_log"))

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture(scope="module")
def stubs():
    a, b = Stub(), Stub()
    yield a, b
    a.close()
    b.close()


@pytest.fixture
def idp(stubs):
    stubs[0].script()
    stubs[0].requests()
    return stubs[0]


def provider(base, id="stub", enabled=True, scopes=("openid", "email"), token_path="/token"):
    return ZOLKOAuthProvider(id, "Stub", "client 1", SECRET, base + "/authorize", base + token_path, base + "/me",
                             list(scopes), enabled)


def manager(*providers):
    m = ZOLKOAuthManager()
    for p in providers:
        assert m.register_provider(p) is True
    return m


def headers(request):
    return dict(request["headers"])


# ---- Classes, registry and authorization URL ----

OAUTH_CLASSES = ["ZOLKOAuthManager", "ZOLKOAuthProvider", "ZOLKOAuthToken", "ZOLKOAuthUserInfo", "ZOLKAuthModule",
                 "ZOLKAuthConfig"]


def test_classes_signatures_and_docs():
    for name in OAUTH_CLASSES:
        assert getattr(zolk, name) is getattr(zolk.auth, name)
        assert getattr(zolk, name).__bases__ == (object,)
    assert str(inspect.signature(ZOLKOAuthProvider)) == \
        "(id, name, client_id, client_secret, auth_url, token_url, user_info_url, scopes, enabled)"
    assert str(inspect.signature(ZOLKOAuthToken)) == "(access_token, token_type, refresh_token, scope, expires_in)"
    assert str(inspect.signature(ZOLKOAuthUserInfo)) == "(id, email, name, avatar_url, provider)"
    assert str(inspect.signature(ZOLKOAuthManager.exchange_code_for_token)) == \
        "(self, /, provider_id, code, redirect_uri)"
    assert ZOLKOAuthToken.__doc__ == ("OAuth token response.\n\nThis struct represents the token response from an "
                                      "OAuth provider,\nincluding access token, refresh token, and expiration "
                                      "information.")
    ZOLKOAuthToken("a", "Bearer", None, None, None)
    with pytest.raises(TypeError):
        ZOLKOAuthToken("a", "Bearer", None, None)
    with pytest.raises(TypeError, match="argument 'scopes'"):
        ZOLKOAuthProvider("i", "n", "c", "s", "a", "t", "u", "openid", True)
    with pytest.raises(OverflowError):
        ZOLKOAuthToken("a", "b", None, None, 2**63)


def test_registry_replaces_enables_and_disables():
    m = manager(provider("http://h", enabled=True), provider("http://h", enabled=False))
    assert len(m.list_providers()) == 1
    assert m.get_auth_url("stub", "x") is None
    assert m.enable_provider("stub") is True and m.enable_provider("stub") is True
    assert m.get_auth_url("stub", "x") is not None
    assert m.disable_provider("stub") is True and m.get_auth_url("stub", "x") is None
    assert isinstance(m.get_provider("stub"), ZOLKOAuthProvider) and m.get_provider("stub") is not m.get_provider("stub")
    for unknown in ("STUB", "", "other"):
        assert m.get_provider(unknown) is None and m.get_auth_url(unknown, "") is None
        assert m.enable_provider(unknown) is False and m.disable_provider(unknown) is False
    assert ZOLKOAuthManager().list_providers() == []


@pytest.mark.parametrize("auth_url, scopes, state, expected", [
    ("https://p/auth", ["a", "b"], "xyz",
     f"https://p/auth?client_id=client 1&redirect_uri={CALLBACK}&response_type=code&scope=a b&state=xyz"),
    ("https://p/auth", [], "",
     f"https://p/auth?client_id=client 1&redirect_uri={CALLBACK}&response_type=code&scope=&state="),
    ("https://p/auth?tenant=1", ["a"], "a&b c=d#é",
     f"https://p/auth?tenant=1&client_id=client 1&redirect_uri={CALLBACK}&response_type=code&scope=a"
     "&state=a%26b%20c%3Dd%23%C3%A9"),
])
def test_authorization_url(auth_url, scopes, state, expected):
    m = manager(ZOLKOAuthProvider("p", "P", "client 1", SECRET, auth_url, "t", "u", scopes, True))
    url = m.get_auth_url("p", state)
    assert url == expected and SECRET not in url
    if state:  # the state comes back whole to a standard query reader
        assert urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["state"] == [state]


def test_calls_inside_a_running_lifecycle_are_refused(idp):
    m = manager(provider(idp.base))
    runtime = zolk.ZOLKAppBuilder().py_build()
    for call in (lambda: m.get_auth_url("stub", "s"), lambda: m.revoke_token("stub", "t")):
        with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
            runtime.py_run(call)
    assert idp.requests() == []


# ---- The exchanges: requests ----

def test_code_and_refresh_requests_carry_exactly_their_forms(idp):
    idp.script(token={"body": '{"access_token": "at"}'})
    m = manager(provider(idp.base))
    m.exchange_code_for_token("stub", "c/1 é", "https://app/cb?x=1")
    m.refresh_token("stub", "")
    code, refresh = idp.requests()
    assert code["method"] == refresh["method"] == "POST"
    assert code["body"] == ("grant_type=authorization_code&code=c%2F1+%C3%A9&redirect_uri=https%3A%2F%2Fapp%2Fcb"
                            "%3Fx%3D1&client_id=client+1&client_secret=s3cr3t+%26+%3D%2B")
    assert refresh["body"] == "grant_type=refresh_token&refresh_token=&client_id=client+1&client_secret=s3cr3t+%26+%3D%2B"
    h = headers(code)
    assert h["content-type"] == "application/x-www-form-urlencoded" and h["accept"] == "*/*"
    assert "authorization" not in h and "user-agent" not in h


def test_user_info_and_revocation_requests(idp):
    idp.script(me={"body": '{"id": "1", "email": "e"}'}, token__revoke={"status": 200})
    m = manager(provider(idp.base, token_path="/token"))
    m.get_user_info("stub", "tok en")
    m.revoke_token("stub", "a\nb")
    user, revoke = idp.requests()
    assert (user["method"], user["path"], user["body"]) == ("GET", "/me", "")
    assert headers(user)["authorization"] == "Bearer tok en" and headers(user)["accept"] == "*/*"
    assert (revoke["method"], revoke["path"]) == ("POST", "/token/revoke")
    assert revoke["body"] == "token=a%0Ab&client_id=client+1&client_secret=s3cr3t+%26+%3D%2B"
    assert "authorization" not in headers(revoke)


def test_an_empty_token_is_still_sent(idp):
    m = manager(provider(idp.base))
    assert m.get_user_info("stub", "") is None and m.revoke_token("stub", "") is False
    user, revoke = idp.requests()
    assert headers(user)["authorization"] == "Bearer "
    assert revoke["body"].startswith("token=&client_id=")


def test_token_url_query_stays_in_the_address(idp):
    m = manager(provider(idp.base, token_path="/token?tenant=a"))
    assert m.exchange_code_for_token("stub", "c", "r") is None
    assert m.revoke_token("stub", "t") is False
    assert [r["path"] for r in idp.requests()] == ["/token?tenant=a", "/token?tenant=a/revoke"]


def test_unknown_or_disabled_providers_send_nothing(idp):
    m = manager(provider(idp.base), provider(idp.base, id="off", enabled=False))
    for pid in ("STUB", "off", "nope"):
        assert m.exchange_code_for_token(pid, "c", "r") is None
        assert m.refresh_token(pid, "r") is None
        assert m.get_user_info(pid, "t") is None
        assert m.revoke_token(pid, "t") is False
    assert idp.requests() == []


def test_a_token_with_a_control_character_is_refused_before_sending(idp):
    m = manager(provider(idp.base))
    for token in ("a\nb", "a\rb", "a\x00b", "a\x7fb"):
        with pytest.raises(RuntimeError, match=r"^External error: builder error"):
            m.get_user_info("stub", token)
    assert idp.requests() == []


# ---- The exchanges: answers ----

def test_a_token_reply_is_read_whatever_its_content_type(idp):
    # The records show Python nothing: their fields are checked natively (oauth_test.cpp).
    idp.script(token={"body": '{"access_token": "at"}', "headers": {"content-type": "text/plain"}})
    assert isinstance(manager(provider(idp.base)).exchange_code_for_token("stub", "c", "r"), ZOLKOAuthToken)


@pytest.mark.parametrize("status, body, outcome", [
    (400, '{"error": "invalid_grant"}', None),
    (500, "", None),
    (302, "", None),
    (200, '{"error": "invalid_grant"}', "External error: Missing access_token"),
    (200, '["access_token"]', "External error: Missing access_token"),
    (200, '"at"', "External error: Missing access_token"),
    (200, '{"access_token": 1}', "External error: Missing access_token"),
    (200, "", "External error: error decoding response body"),
    (201, "{oops", "External error: error decoding response body"),
])
def test_token_statuses_and_faults(idp, status, body, outcome):
    idp.script(token={"status": status, "body": body})
    m = manager(provider(idp.base))
    for call in (lambda: m.exchange_code_for_token("stub", "c", "r"), lambda: m.refresh_token("stub", "r")):
        if outcome is None:
            assert call() is None
        else:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value).startswith(outcome)
            assert SECRET not in str(e.value)


@pytest.mark.parametrize("status, body, outcome", [
    (200, '{"id": "1", "email": "a@b", "name": null, "avatar_url": 5, "ID": 2}', ZOLKOAuthUserInfo),
    (200, '{"id": "", "email": ""}', ZOLKOAuthUserInfo),
    (404, '{"id": "1", "email": "e"}', None),
    (204, "", "External error: error decoding response body"),
    (200, '{"id": 42, "email": "e"}', "External error: Missing user id"),
    (200, '{"id": "1", "email": null}', "External error: Missing email"),
    (200, '{"id": "1", "Email": "e"}', "External error: Missing email"),
    (200, "{}", "External error: Missing user id"),
    (200, "[]", "External error: Missing user id"),
])
def test_user_info_answers(idp, status, body, outcome):
    idp.script(me={"status": status, "body": body})
    m = manager(provider(idp.base))
    if outcome is None or isinstance(outcome, type):
        got = m.get_user_info("stub", "t")
        assert got is None if outcome is None else isinstance(got, outcome)
    else:
        with pytest.raises(RuntimeError) as e:
            m.get_user_info("stub", "t")
        assert str(e.value).startswith(outcome)


@pytest.mark.parametrize("status, body, revoked", [(200, '{"error": "x"}', True), (204, "", True), (400, "", False),
                                                    (503, "not json", False)])
def test_revocation_answers_by_status_alone(idp, status, body, revoked):
    idp.script(token__revoke={"status": status, "body": body})
    assert manager(provider(idp.base)).revoke_token("stub", "t") is revoked


@pytest.mark.parametrize("url, start", [
    ("not a url", "External error: builder error"),
    ("ftp://127.0.0.1/x", "External error: builder error for url (ftp://127.0.0.1/x"),
    ("http:///nohost", "External error: builder error"),
    ("http://user:pw@127.0.0.1:1/token", "External error: error sending request for url (http://127.0.0.1:1/token"),
    # Mistyped addresses whose only "://" stands in the query still hide their password.
    ("https:alice:pw@idp.example/token?redirect_uri=https://app.example/cb", "External error: builder error"),
    ("alice:pw@idp.example/token?next=http://app.example/", "External error: builder error"),
])
def test_transport_failures(url, start):
    m = manager(ZOLKOAuthProvider("p", "P", "c", SECRET, url, url, url, [], True))
    for call in (lambda: m.exchange_code_for_token("p", "c", "r"), lambda: m.get_user_info("p", "t"),
                 lambda: m.revoke_token("p", "t")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(start), str(e.value)
        assert "pw" not in str(e.value) and SECRET not in str(e.value)


# ---- Redirects and time limits ----

def test_redirects_within_the_origin_are_followed(idp):
    idp.script(token={"status": 307, "headers": {"location": "/token2"}},
               token2={"body": '{"access_token": "at"}'},
               me={"status": 302, "headers": {"location": idp.base + "/me2"}},
               me2={"body": '{"id": "1", "email": "e"}'})
    m = manager(provider(idp.base))
    assert isinstance(m.exchange_code_for_token("stub", "c", "r"), ZOLKOAuthToken)
    assert isinstance(m.get_user_info("stub", "tok"), ZOLKOAuthUserInfo)
    first, again, user, user_again = idp.requests()
    assert (again["method"], again["path"], again["body"]) == ("POST", "/token2", first["body"])
    assert headers(user_again)["authorization"] == "Bearer tok"


def test_redirects_to_another_origin_are_not_followed(stubs):
    idp, other = stubs
    other.requests()
    for path in ("token", "me"):
        idp.script(**{path: {"status": 307, "headers": {"location": other.base + "/" + path}}})
        m = manager(provider(idp.base))
        assert m.exchange_code_for_token("stub", "c", "r") is None
        assert m.get_user_info("stub", "tok") is None
    assert other.requests() == []


def test_endless_redirects_fail(idp):
    idp.script(token={"status": 308, "headers": {"location": "/token"}})
    with pytest.raises(RuntimeError, match=r"^External error: error following redirect for url \(.*\): too many"):
        manager(provider(idp.base)).exchange_code_for_token("stub", "c", "r")
    assert len(idp.requests()) == 11


def test_a_silent_provider_times_out_within_the_limit(idp):
    idp.script(me={"delay": 120, "body": "{}"})
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^External error: error sending request for url \(.*/me\): "):
        manager(provider(idp.base)).get_user_info("stub", "t")
    assert 29 <= time.monotonic() - start < 60  # the limit is 30 s; twice that for a loaded machine


# ---- Signals while an exchange waits ----

def test_ctrl_c_ends_an_exchange_with_a_silent_provider(idp, silent_server, signal_later):
    idp.script(token={"body": '{"access_token": "at"}'})
    m = manager(provider(idp.base), provider(f"http://127.0.0.1:{silent_server.port}", id="silent"))
    sent = signal_later(0.5)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.exchange_code_for_token("silent", "c", "r")
    ended = time.monotonic()
    assert ended - start > 0.3 and ended - sent() < 1.0
    assert silent_server.closed_by_peer()  # the abandoned request's connection
    assert isinstance(m.exchange_code_for_token("stub", "c", "r"), ZOLKOAuthToken)
    assert [r["path"] for r in idp.requests()] == ["/token"]


def test_a_handler_that_returns_lets_the_exchange_finish(idp, signal_later):
    import signal
    handled = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: handled.append(time.monotonic()))
    try:
        idp.script(token={"delay": 1, "body": '{"access_token": "at"}'})
        sent = signal_later(0.3, signal.SIGUSR1)
        token = manager(provider(idp.base)).exchange_code_for_token("stub", "c", "r")
        ended = time.monotonic()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert isinstance(token, ZOLKOAuthToken)
    # The handler ran while the call waited, not after it returned.
    assert len(handled) == 1 and handled[0] - sent() < 0.5 and ended - handled[0] > 0.2


# ---- The authentication module ----

MEMORY, REDIS, HYBRID = ZOLKCacheBackendType.Memory, ZOLKCacheBackendType.Redis, ZOLKCacheBackendType.Hybrid
KEY = "module-secret-" * 3


def config(secret=KEY, backend=MEMORY, url="", providers=("google",), expiry=300, timeout=1800):
    return ZOLKAuthConfig(secret, list(providers), url, expiry, timeout, True, False, True, backend)


def pyjwt_decode(token, key):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return jwt.decode(token, key, algorithms=["HS256"])


def pyjwt_encode(claims, key):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return jwt.encode(claims, key, algorithm="HS256")


def test_config_constructor_and_its_secret():
    assert str(inspect.signature(ZOLKAuthConfig)) == (
        "(jwt_secret, oauth_providers, oauth_cache_redis_url, jwt_expiry_secs, session_timeout_secs, enabled, "
        "enable_api_keys, enable_session_auth, oauth_cache_backend_type)")
    c = ZOLKAuthConfig(jwt_secret="k", oauth_providers=[], oauth_cache_redis_url="", jwt_expiry_secs=1,
                       session_timeout_secs=2, enabled=False, enable_api_keys=True, enable_session_auth=False,
                       oauth_cache_backend_type=HYBRID)
    assert "k" not in repr(c) and not any(not a.startswith("__") for a in dir(c))
    with pytest.raises(ValueError, match="^jwt_secret must not be empty$"):
        config(secret="")
    with pytest.raises(TypeError, match="argument 'oauth_providers'"):
        ZOLKAuthConfig("k", "google", "", 1, 1, True, True, True, MEMORY)
    with pytest.raises(TypeError, match="argument 'oauth_cache_backend_type'"):
        ZOLKAuthConfig("k", [], "", 1, 1, True, True, True, 0)
    with pytest.raises(TypeError, match="argument 'config'"):
        ZOLKAuthModule("config")


def test_module_reports_its_settings():
    m = ZOLKAuthModule(ZOLKAuthConfig(KEY, ["a", "b"], "", 2**64 - 1, 2**64 - 1, False, True, False, MEMORY))
    assert (m.jwt_expiry_secs, m.session_timeout_secs) == (2**64 - 1, 2**64 - 1)
    assert (m.is_enabled, m.is_api_keys_enabled, m.is_session_auth_enabled) == (False, True, False)
    assert m.oauth_providers == ["a", "b"]
    assert m.config is not m.config and isinstance(m.config, ZOLKAuthConfig)
    with pytest.raises(AttributeError):
        m.is_enabled = True


def test_token_cycle_with_pyjwt_as_oracle():
    m = ZOLKAuthModule(config(expiry=300))
    before = int(time.time())
    token = m.generate_test_token("alice", ["admin"], ["read:x"])
    got = pyjwt_decode(token, KEY)
    assert (got["sub"], got["roles"], got["permissions"]) == ("alice", ["admin"], ["read:x"])
    assert before <= got["iat"] and got["exp"] == got["iat"] + 300
    assert m.validate_jwt_token(token) is True
    assert ZOLKAuthModule(config(secret=KEY + "!")).validate_jwt_token(token) is False
    assert m.validate_jwt_token(m.generate_test_token("bob", [], [])) is True

    now = int(time.time())
    theirs = {"sub": "carol", "iat": now, "roles": [], "permissions": []}
    assert m.validate_jwt_token(pyjwt_encode({**theirs, "exp": now - 50}, KEY)) is True
    for bad in (pyjwt_encode({**theirs, "exp": now - 70}, KEY), pyjwt_encode(theirs, KEY), "", "a.b", token + "x"):
        assert m.validate_jwt_token(bad) is False
    with pytest.raises(TypeError, match="argument 'roles'"):
        m.generate_test_token("alice", "admin", [])


def test_cache_backend_choice():
    for backend in (MEMORY, HYBRID):
        assert ZOLKAuthModule(config(backend=backend, url="redis://127.0.0.1:1")).is_enabled
    assert ZOLKAuthModule(config(backend=REDIS, url="redis://127.0.0.1:6379")).is_enabled


def test_redis_cache_on_a_closed_port_stops_construction():
    with pytest.raises(RuntimeError, match="^Failed to create Redis cache for OAuth: Redis connection error: ") as e:
        ZOLKAuthModule(config(backend=REDIS, url="redis://user:pw@127.0.0.1:1"))
    assert "pw" not in str(e.value)


def test_module_construction_inside_a_running_lifecycle_is_refused():
    runtime = zolk.ZOLKAppBuilder().py_build()
    with pytest.raises(RuntimeError, match="^Cannot block the current thread from within a runtime"):
        runtime.py_run(lambda: ZOLKAuthModule(config()))

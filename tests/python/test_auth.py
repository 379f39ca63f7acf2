"""The authentication core as Python sees it: tokens held against PyJWT, the revocation list,
sessions, roles and permissions, with their exact texts."""
import glob
import importlib.util
import inspect
import os
import re
import time
import warnings

import jwt
import pytest

import zolk
from zolk import (ZOLKJWTManager, ZOLKJWTRevocationList, ZOLKJWTValidationOptions, ZOLKPermission,
                  ZOLKPermissionManager, ZOLKRevokedTokenInfo, ZOLKRole, ZOLKSession, ZOLKSessionManager)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AUTH_CLASSES = ["ZOLKJWTManager", "ZOLKJWTClaims", "ZOLKJWTValidationOptions", "ZOLKSessionManager", "ZOLKSession",
                "ZOLKPermissionManager", "ZOLKPermission", "ZOLKRole", "ZOLKJWTRevocationList",
                "ZOLKRevokedTokenInfo"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def load_probe():
    """The test-only extension built beside zolk (tests/python/jwt_probe.cpp): the JWT manager's
    claims, refusal reasons and issue at a given time, which zolk shows Python only as a token
    and a yes or no (ZOLKAuthModule)."""
    built = glob.glob(os.path.join(ROOT, "build", "*", "zolk_jwt_probe*.so"))
    assert built, "zolk_jwt_probe is built with the native tests: run scripts/build.sh"
    spec = importlib.util.spec_from_file_location("zolk_jwt_probe", max(built, key=os.path.getmtime))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


probe = load_probe()
KEY = "k" * 32


def pyjwt_token(claims, key=KEY, algorithm="HS256", headers=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # PyJWT warns about keys shorter than the digest
        return jwt.encode(claims, key, algorithm=algorithm, headers=headers)


def pyjwt_decode(token, key):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return jwt.decode(token, key, algorithms=["HS256"])


def claims(**overrides):
    now = int(time.time())
    base = {"sub": "alice", "exp": now + 600, "iat": now, "roles": ["admin"], "permissions": ["read:profile"]}
    base.update(overrides)
    return base


# ---- Tokens and PyJWT ----

@pytest.mark.parametrize("secret", ["k", KEY, "ключ-🔑", "x" * 100])
@pytest.mark.parametrize("sub, roles, permissions", [
    ("alice", ["admin", "user", "admin"], ["read:profile"]),
    ("", [], []),
    ('quote " back \\ slash / tab \t nl \n ctrl \x01 del \x7f é 漢 😀', ["ü"], ["\u2028"]),
])
def test_pyjwt_verifies_our_tokens(secret, sub, roles, permissions):
    before = int(time.time())
    settings = zolk.ZOLKAuthConfig(secret, [], "", 300, 60, True, True, True, zolk.ZOLKCacheBackendType.Memory)
    token = zolk.ZOLKAuthModule(settings).generate_test_token(sub, roles, permissions)
    assert jwt.get_unverified_header(token) == {"typ": "JWT", "alg": "HS256"}
    got = pyjwt_decode(token, secret)
    assert list(got) == ["sub", "exp", "iat", "roles", "permissions"]
    assert (got["sub"], got["roles"], got["permissions"]) == (sub, roles, permissions)
    assert before <= got["iat"] <= int(time.time()) and got["exp"] == got["iat"] + 300
    with pytest.raises(jwt.InvalidSignatureError):
        pyjwt_decode(token, secret + "!")


@pytest.mark.parametrize("secret", ["k", KEY, "ключ-🔑", "x" * 100])
def test_we_verify_pyjwt_tokens(secret):
    payload = claims(sub="bob", roles=[], permissions=["a", "b"], aud="other", nbf=int(time.time()) + 3600)
    token = pyjwt_token(payload, secret)
    assert probe.validate(probe.manager(secret, 0), token) == ("bob", payload["exp"], payload["iat"], [], ["a", "b"])
    # A header without typ, or with members of its own, is still HS256.
    assert probe.validate(probe.manager(secret, 0), pyjwt_token(payload, secret, headers={"typ": None, "kid": "1"}))


def tampered_payload(token):
    header, _, signature = token.split(".")
    other = pyjwt_token(claims(sub="mallory")).split(".")[1]
    return f"{header}.{other}.{signature}"


def tampered_header(token):
    _, payload, signature = token.split(".")
    header = pyjwt_token(claims(), headers={"kid": "x"}).split(".")[0]
    return f"{header}.{payload}.{signature}"


@pytest.mark.parametrize("make, reason", [
    (lambda: pyjwt_token(claims(), KEY, "HS512"), "the algorithm HS512 is not accepted"),
    (lambda: pyjwt_token(claims(), KEY, "HS384"), "the algorithm HS384 is not accepted"),
    (lambda: pyjwt_token(claims(), None, "none"), "unreadable header: unknown algorithm"),
    (lambda: tampered_header(pyjwt_token(claims())), "invalid signature"),
    (lambda: tampered_payload(pyjwt_token(claims())), "invalid signature"),
    (lambda: pyjwt_token(claims())[:-3], "invalid signature"),
    (lambda: pyjwt_token(claims()).rsplit(".", 1)[0] + ".", "invalid signature"),
    (lambda: pyjwt_token(claims(), "another key" * 3), "invalid signature"),
    (lambda: pyjwt_token(claims(exp=int(time.time()) - 61)), "the token has expired"),
    (lambda: pyjwt_token({k: v for k, v in claims().items() if k != "roles"}), "invalid claims: missing field `roles`"),
    (lambda: "not.a-token", "malformed token: expected header, claims and signature separated by '.'"),
])
def test_refused_tokens(make, reason):
    with pytest.raises(RuntimeError) as e:
        probe.validate(probe.manager(KEY, 60), make())
    assert str(e.value) == "JWT decoding failed: " + reason


def test_pyjwt_and_we_agree_on_the_leeway():
    now = int(time.time())
    m = probe.manager(KEY, 0)
    token = probe.issue(m, "u", [], [], now)
    assert probe.validate(m, token, now + 60)[2] == now
    with pytest.raises(RuntimeError, match="^JWT decoding failed: the token has expired$"):
        probe.validate(m, token, now + 61)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert jwt.decode(token, KEY, algorithms=["HS256"], leeway=60)["exp"] == now


# ---- The JWT classes ----

def test_classes_stand_at_top_level_and_in_the_submodule():
    for name in AUTH_CLASSES:
        assert getattr(zolk, name) is getattr(zolk.auth, name), name


def test_jwt_classes_and_what_they_show():
    assert str(inspect.signature(ZOLKJWTManager)) == "(secret, expiry_secs)"
    assert str(inspect.signature(ZOLKJWTValidationOptions)) == \
        "(validate_exp, validate_iat, required_roles, required_permissions)"
    assert "HS256" in ZOLKJWTManager.__doc__ and "shared secret" in ZOLKJWTManager.__doc__
    assert all(c in zolk.ZOLKJWTClaims.__doc__ for c in ("sub", "exp", "iat", "roles", "permissions"))
    assert zolk.ZOLKJWTClaims.__text_signature__ is None
    manager = ZOLKJWTManager(secret="hunter2-very-secret", expiry_secs=2**64 - 1)
    assert "hunter2" not in repr(manager) and not [a for a in dir(manager) if not a.startswith("__")]
    ZOLKJWTManager("", 0)
    ZOLKJWTValidationOptions(True, False, ["admin"], ("read",))


@pytest.mark.parametrize("call, error", [
    (lambda: zolk.ZOLKJWTClaims(), TypeError),
    (lambda: ZOLKJWTManager(b"secret", 1), TypeError),
    (lambda: ZOLKJWTManager("s"), TypeError),
    (lambda: ZOLKJWTManager("s", -1), OverflowError),
    (lambda: ZOLKJWTManager("s", 2**64), OverflowError),
    (lambda: ZOLKJWTValidationOptions(1, False, [], []), TypeError),
    (lambda: ZOLKJWTValidationOptions(True, False, "admin", []), TypeError),
    (lambda: ZOLKJWTValidationOptions(True, False, [], [1]), TypeError),
])
def test_jwt_class_arguments_are_checked(call, error):
    with pytest.raises(error):
        call()


def test_type_errors_name_the_argument():
    with pytest.raises(TypeError, match="'expiry_secs'"):
        ZOLKJWTManager("s", "60")
    with pytest.raises(TypeError, match="'required_permissions'"):
        ZOLKJWTValidationOptions(True, True, [], "read")


# ---- The revocation list ----

def test_revocation_list_face():
    assert str(inspect.signature(ZOLKJWTRevocationList)) == "()"
    doc = ZOLKJWTRevocationList.__doc__
    assert all(w in doc for w in ("logout", "password", "security incident", "memory"))
    assert str(inspect.signature(ZOLKJWTRevocationList.revoke_token)) == "(self, /, token, user_id, reason, ttl_secs)"
    assert str(inspect.signature(ZOLKRevokedTokenInfo)) == "(token_id, user_id, revoked_at, expires_at, reason)"
    ZOLKRevokedTokenInfo("id", "u", 0, 2**64 - 1, None)


def test_revoke_check_count_and_cleanup():
    rl = ZOLKJWTRevocationList()
    assert rl.cleanup() == 0
    rl.revoke_token("t1", "alice", None, 3600)
    rl.revoke_token(token="t1", user_id="alice", reason="again", ttl_secs=3600)
    rl.revoke_token("t2", "alice", "", 2**64 - 1)
    rl.revoke_token("t3", "bob", "logout", 0)  # its own sweep drops it
    assert [rl.is_revoked(t) for t in ("t1", "t2", "t3", "T1")] == [True, True, False, False]
    assert rl.get_revoked_count() == 2
    assert rl.cleanup() == 0


def test_revoke_by_user_never_lifts_a_revocation():
    rl = ZOLKJWTRevocationList()
    for token in ("a", "b", "c"):
        rl.revoke_token(token, "alice", "password change", 60)
    rl.revoke_token("d", "bob", None, 60)
    assert rl.revoke_by_user("alice") is True
    assert rl.revoke_by_user("Alice") is False
    assert rl.revoke_by_user("nobody") is False
    assert all(rl.is_revoked(t) for t in "abcd") and rl.get_revoked_count() == 4


def test_the_cap_keeps_the_longest_lived_revocations():
    rl = ZOLKJWTRevocationList()
    rl.revoke_token("soonest", "u", None, 10)
    for i in range(10000):
        rl.revoke_token(f"t{i}", "u", None, 3600)
    assert rl.get_revoked_count() == 10000
    assert not rl.is_revoked("soonest") and rl.is_revoked("t0") and rl.is_revoked("t9999")


@pytest.mark.parametrize("call, error", [
    (lambda rl: rl.revoke_token("t", "u", None, -1), OverflowError),
    (lambda rl: rl.revoke_token("t", "u", None, 2**64), OverflowError),
    (lambda rl: rl.revoke_token("t", "u", 5, 1), TypeError),
    (lambda rl: rl.revoke_token("t", None, None, 1), TypeError),
    (lambda rl: rl.revoke_token("t", "u", None), TypeError),
    (lambda rl: rl.is_revoked(b"t"), TypeError),
    (lambda rl: rl.revoke_by_user(1), TypeError),
    (lambda rl: ZOLKRevokedTokenInfo("id", "u", 0, -1, None), OverflowError),
    (lambda rl: ZOLKRevokedTokenInfo("id", "u", 0, 0), TypeError),
])
def test_revocation_arguments_are_checked_before_anything_changes(call, error):
    rl = ZOLKJWTRevocationList()
    with pytest.raises(error):
        call(rl)
    assert rl.get_revoked_count() == 0 and not rl.is_revoked("t")


# ---- Sessions ----

def test_session_face():
    assert str(inspect.signature(ZOLKSession)) == \
        "(id, user_id, created_at, last_accessed, expires_at, data, ip_address, user_agent)"
    assert all(w in ZOLKSession.__doc__ for w in ("session", "expiration", "UUID"))
    assert str(inspect.signature(ZOLKSessionManager.create_session)) == \
        "(self, /, _user_id, _ip_address, _user_agent)"
    ZOLKSession(None, "u", None, None, None, None, None, None)
    ZOLKSession("", "u", 100, 0, 2**64 - 1, {"k": "v"}, "not an address", "agent")


@pytest.mark.parametrize("args, error", [
    ((None, None, None, None, None, None, None, None), TypeError),
    ((None, "u", None, None, None, {"k": 1}, None, None), TypeError),
    ((None, "u", None, None, None, {1: "v"}, None, None), TypeError),
    ((None, "u", None, None, None, [("k", "v")], None, None), TypeError),
    ((None, "u", -1, None, None, None, None, None), OverflowError),
    ((None, "u", None, None, None, None, None), TypeError),
])
def test_session_arguments_are_checked(args, error):
    with pytest.raises(error):
        ZOLKSession(*args)


def test_session_manager_keeps_its_timeout_and_refuses_the_rest():
    m = ZOLKSessionManager(timeout_secs=3600)
    assert m.get_timeout() == 3600
    assert ZOLKSessionManager(2**64 - 1).get_timeout() == 2**64 - 1
    with pytest.raises(RuntimeError, match="^Async session retrieval not supported from Python yet$"):
        m.get_session("id")
    with pytest.raises(RuntimeError, match="^Async session creation not supported from Python yet$"):
        m.create_session("alice", None, None)
    with pytest.raises(TypeError, match="'_session_id'"):
        m.get_session(1)
    with pytest.raises(TypeError, match="'_ip_address'"):
        m.create_session("alice", 1, None)
    with pytest.raises(TypeError):
        m.create_session("alice", None)


# ---- Roles and permissions ----

def test_permission_and_role_faces():
    assert str(inspect.signature(ZOLKPermission)) == "(id, name, description, resource, action)"
    assert str(inspect.signature(ZOLKRole)) == "(id, name, description, permissions, is_system)"
    assert str(inspect.signature(ZOLKPermissionManager)) == "()"
    ZOLKPermission(None, "Read users", "", "users", "read")
    ZOLKRole(None, "Content Editor", "", ("read:x", "read:x", "write:x"), False)


@pytest.mark.parametrize("call, name", [
    (lambda: ZOLKPermission(None, None, "", "users", "read"), "name"),
    (lambda: ZOLKPermission(1, "n", "", "users", "read"), "id"),
    (lambda: ZOLKPermission(None, "n", "", "users", b"read"), "action"),
    (lambda: ZOLKRole(None, "n", "d", "read:x", False), "permissions"),
    (lambda: ZOLKRole(None, "n", "d", ["read:x", 2], False), "permissions"),
    (lambda: ZOLKRole(None, "n", "d", [], 1), "is_system"),
    (lambda: ZOLKPermissionManager().create_permission("p"), "_permission"),
    (lambda: ZOLKPermissionManager().create_role(42), "_role"),
    (lambda: ZOLKPermissionManager().create_role(ZOLKPermission(None, "n", "", "r", "a")), "_role"),
    (lambda: ZOLKPermissionManager().assign_role_to_user(1, 2), "_user_id"),
    (lambda: ZOLKPermissionManager().has_permission("alice", None), "_permission_id"),
])
def test_role_and_permission_type_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


@pytest.mark.parametrize("method, args, text", [
    ("create_permission", (ZOLKPermission(None, "n", "", "r", "a"),), "Async permission creation"),
    ("create_role", (ZOLKRole("editor", "Editor", "", [], False),), "Async role creation"),
    ("assign_role_to_user", ("alice", "admin"), "Async role assignment"),
    ("has_permission", ("alice", "read:profile"), "Async permission checking"),
])
def test_permission_manager_methods_refuse_with_their_texts(method, args, text):
    with pytest.raises(RuntimeError) as e:
        getattr(ZOLKPermissionManager(), method)(*args)
    assert str(e.value) == text + " not supported from Python yet"


def test_auth_classes_work_inside_a_running_lifecycle(project):
    seen = []

    def inside():
        ZOLKPermissionManager()
        rl = ZOLKJWTRevocationList()
        rl.revoke_token("t", "u", None, 60)
        seen.append((rl.is_revoked("t"), ZOLKSessionManager(5).get_timeout()))

    zolk.ZOLKAppBuilder().py_build().py_run(inside)
    assert seen == [(True, 5)]

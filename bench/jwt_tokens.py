"""Issuing and checking an HS256 token: zolk's JWT manager against PyJWT's encode and decode.

Two sizes of claims: 2 roles and 3 permissions, and 25 roles and 25 permissions (names of
12-20 characters), where the token's text rather than the call dominates.

zolk's token operations are reached through zolk_jwt_probe, the test-only extension built
beside zolk by scripts/build.sh (the zolk module offers them to Python only through the
authentication module). Both sides get the same subject, roles, permissions, 32-byte secret
and one-hour lifetime; issuing reads the clock and builds the claims on both sides, checking
requires `exp` with 60 seconds of leeway on both. Each side's tokens are checked by the other
before timing.

    PYTHONPATH=build/release .venv/bin/python bench/jwt_tokens.py
"""
import time

import jwt
import zolk_jwt_probe as probe

from harness import compare

SECRET = "s3cr3t-" * 5
SUBJECT = "user-4821"
LIFETIME = 3600
SIZES = [
    ("2 roles + 3 permissions", ["admin", "user"], ["read:profile", "update:profile", "read:own_data"]),
    ("25 roles + 25 permissions", [f"role-{i:02d}-of-the-team" for i in range(25)],
     [f"read:resource/{i:03d}" for i in range(25)]),
]

manager = probe.manager(SECRET, LIFETIME)


def pyjwt_check(token):
    return jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60, options={"require": ["exp"]})


def run(label, roles, permissions):
    def pyjwt_issue():
        now = int(time.time())
        return jwt.encode({"sub": SUBJECT, "exp": now + LIFETIME, "iat": now, "roles": roles,
                           "permissions": permissions}, SECRET, algorithm="HS256")

    ours, theirs = probe.issue(manager, SUBJECT, roles, permissions), pyjwt_issue()
    assert pyjwt_check(ours)["permissions"] == permissions
    assert probe.validate(manager, theirs)[3] == roles

    def zolk_issue_loop(n, issue=probe.issue, m=manager):
        for _ in range(n):
            issue(m, SUBJECT, roles, permissions)

    def pyjwt_issue_loop(n, issue=pyjwt_issue):
        for _ in range(n):
            issue()

    def zolk_check_loop(n, validate=probe.validate, m=manager, token=ours):
        for _ in range(n):
            validate(m, token)

    def pyjwt_check_loop(n, check=pyjwt_check, token=theirs):
        for _ in range(n):
            check(token)

    compare(f"issue a token, {label}", zolk_issue_loop, pyjwt_issue_loop, inner=5000, loops=True,
            peer_name="PyJWT")
    compare(f"check a token, {label}", zolk_check_loop, pyjwt_check_loop, inner=5000, loops=True,
            peer_name="PyJWT")


for size in SIZES:
    run(*size)

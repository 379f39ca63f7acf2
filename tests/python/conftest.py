"""Fixtures shared by the Python tests."""
import os

import pytest


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A working directory without configuration and without ZOLK_ variables."""
    for key in list(os.environ):
        if key.startswith("ZOLK_"):
            monkeypatch.delenv(key)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def thread_count():
    """Counts this process's native threads, which the library's writers and loops add to."""
    return lambda: len(os.listdir("/proc/self/task"))


@pytest.fixture
def expect_plain_enumeration():
    """Checks a plain enumeration: members numbered from 0 in the given order, each one
    object shown as Class.Member."""
    def check(cls, members):
        for value, name in enumerate(members):
            member = getattr(cls, name)
            assert int(member) == value
            assert repr(member) == str(member) == f"{cls.__name__}.{name}"
            assert member is getattr(cls, name)
    return check

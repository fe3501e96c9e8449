"""Fixtures of the Python tests: the scripted registry and the hosts file."""

from __future__ import annotations

from collections.abc import Callable, Iterable

import pytest

from fixture_registry import HOSTS_PATH, Registry, set_hosts


@pytest.fixture
def hosts() -> Iterable[Callable[..., None]]:
    if HOSTS_PATH is None:
        pytest.fail("network tests run inside tools/netns-run (QUESSEL_TEST_HOSTS is not set)")
    set_hosts("127.0.0.1")
    yield set_hosts
    set_hosts()


@pytest.fixture
def registry(hosts: Callable[..., None]) -> Iterable[Registry]:
    server = Registry()
    yield server
    server.stop()
    assert not server.errors, f"registry scripts failed: {server.errors!r}"
    assert not server.pending_scripts, f"{server.pending_scripts} scripted connections never came"

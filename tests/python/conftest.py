"""Fixtures of the Python tests: the hosts file, the scripted registry, the fault registry and
the demo's sample registry."""

from __future__ import annotations

import pathlib
import subprocess
import sys
from collections.abc import Callable, Iterable, Iterator

import pytest

from fault_registry import FaultRegistry, fault_registry
from fixture_registry import HOSTS_PATH, Registry, set_hosts
from support import HANG_LIMIT, children_stderr

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]
                              ) -> Iterator[pytest.TestReport]:
    """A failed test's report shows the standard error of each child process it ran."""
    report = yield
    if report.failed:
        for number, stderr in enumerate(children_stderr, 1):
            report.sections.append((f"standard error of child {number}", stderr or "(empty)"))
    if call.when == "teardown":
        children_stderr.clear()  # the next test shows its own children only
    return report


def _registry_name_on_loopback() -> Iterator[Callable[..., None]]:
    """Points the registry's name at 127.0.0.1 for a while; yields set_hosts to change it."""
    if HOSTS_PATH is None:
        pytest.fail("network tests run inside tools/netns-run (QUESSEL_TEST_HOSTS is not set)")
    set_hosts("127.0.0.1")
    yield set_hosts
    set_hosts()


@pytest.fixture
def hosts() -> Iterable[Callable[..., None]]:
    yield from _registry_name_on_loopback()


@pytest.fixture(scope="module")
def hosts_for_module() -> Iterable[Callable[..., None]]:
    yield from _registry_name_on_loopback()


@pytest.fixture
def registry(hosts: Callable[..., None]) -> Iterable[Registry]:
    server = Registry()
    yield server
    server.stop()
    assert not server.errors, f"registry scripts failed: {server.errors!r}"
    assert not server.pending_scripts, f"{server.pending_scripts} scripted connections never came"


@pytest.fixture(scope="module")
def registry_process(hosts_for_module: Callable[..., None]) -> Iterable[FaultRegistry]:
    """The fault registry (fault_registry.py) in a process of its own, for a whole module."""
    with fault_registry() as server:
        yield server


@pytest.fixture
def sample_registry(hosts: Callable[..., None]) -> Iterable[subprocess.Popen[str]]:
    """The demo's sample registry (tools/sample_registry.py) in a process of its own."""
    server = subprocess.Popen([sys.executable, str(ROOT / "tools/sample_registry.py")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        assert server.stdout.readline() == "sample registry on 127.0.0.1:43\n"
        yield server
    finally:
        server.terminate()
        server.wait(HANG_LIMIT)
        if server.stdout is not None:
            server.stdout.close()

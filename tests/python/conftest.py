"""Fixtures of the Python tests (the hosts file, the stand-in registry on a thread or in a
process of its own, the demo's sample registry), the replies several modules send, and which
event loops there are to test on."""

from __future__ import annotations

import importlib.util
import pathlib
import subprocess
import sys
from collections.abc import Callable, Iterable, Iterator

import pytest

from stand_in_registry import HOSTS_PATH, Registry, RegistryProcess, Script, Send, set_hosts
from support import HANG_LIMIT, THREAD_SANITIZER, children_stderr

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _built_with_test_hooks() -> bool:
    """Whether the module carries the test builds' hooks (the sanitizer and debug-interpreter
    runs); a wheel has none. Its file is read, not imported, so that no test meets it imported.
    Children that import this file may have no quessel, or a stand-in without a spec."""
    try:
        spec = importlib.util.find_spec("quessel")
    except ValueError:
        return False
    if spec is None or spec.origin is None:
        return False
    return b"QUESSEL_TEST_HOOKS" in pathlib.Path(spec.origin).read_bytes()


needs_test_hooks = pytest.mark.skipif(not _built_with_test_hooks(),
                                      reason="the module was built without its test hooks")

# Replies, and what the calls that get them end with.
TWO_PREFIXES = b"A29\n192.0.2.0/24 198.51.100.0/24\nC\n"
TWO_PREFIXES_LIST = ["192.0.2.0/24", "198.51.100.0/24"]
EMPTY_BLOCK = b"A0\n"
NO_KEY = b"D\n"  # the registry knows no such AS
NO_KEY_MESSAGE = "Failed to fetch routes: cannot parse integer from empty string"
REFUSED_MESSAGE = "Failed to connect: Connection refused (os error 111)"


def prefixes_of(asn: int) -> list[str]:
    """Prefixes of an AS's own, so that no reply can go to the wrong call."""
    return [f"10.{asn // 256 % 256}.{asn % 256}.0/24", f"2001:db8:{asn:x}::/48"]


def answer_by_asn(asn: int) -> Script:
    """A script that answers `asn` with prefixes_of(asn)."""
    block = ("\n".join(prefixes_of(asn)) + "\n").encode()
    return Script(Send(b"A%d\n" % len(block), block, b"C\n"))


# uvloop: Debian builds it for its default CPython only (3.14), where it must be there; the
# debug interpreter, 3.13 and 3.15 have it from PyPI where a wheel of it exists, or not at all.
# The ThreadSanitizer run goes without it: uvloop is not instrumented, and the sanitizer would
# not see how it hands callbacks from thread to thread.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
try:
    if THREAD_SANITIZER:
        raise ImportError("no uvloop under ThreadSanitizer")
    import uvloop
except ImportError:
    if sys.version_info[:2] == (3, 14) and not (DEBUG_INTERPRETER or THREAD_SANITIZER):
        raise
    uvloop = None
NO_UVLOOP = (f"no uvloop for Python {sys.version.split()[0]}"
             f"{' (debug build)' if DEBUG_INTERPRETER else ''}"
             f"{' (ThreadSanitizer)' if THREAD_SANITIZER else ''}")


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
    """The stand-in registry on a thread of this process; the test scripts it."""
    server = Registry().start()
    yield server
    server.stop()
    assert not server.errors, f"registry scripts failed: {server.errors!r}"
    assert not server.unplayed, f"scripted connections never came (AS: left): {server.unplayed}"


@pytest.fixture(scope="module")
def registry_process(hosts_for_module: Callable[..., None]) -> Iterable[RegistryProcess]:
    """The stand-in registry playing the fault scenarios (fault_scenarios.py), for a whole
    module. In a process of its own: its sockets, threads, memory and references would count
    among what the tests that use it count of their own process."""
    with RegistryProcess("fault_scenarios:script_of") as server:
        yield server
        errors = server.stats()["errors"]
        assert not errors, f"registry scripts failed: {errors!r}"


@pytest.fixture
def sample_registry(hosts: Callable[..., None]) -> Iterable[subprocess.Popen[str]]:
    """The demo's sample registry (tools/sample_registry.py) in a process of its own. Not a
    stand-in: it is the demo's own server, and what the README shows is what it answers."""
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

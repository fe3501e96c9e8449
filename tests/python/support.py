"""Helpers of the Python tests: bounded waits, process probes, fresh interpreters."""

from __future__ import annotations

import asyncio
import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap
import time
from collections.abc import Callable

import pytest

# A ThreadSanitizer build of the interpreter (make tsan runs some of the suite under one) is
# several times slower: bounds that only catch hangs are widened by SLOWNESS there, and only there.
THREAD_SANITIZER = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")
SLOWNESS = 10 if THREAD_SANITIZER else 1

# Only to catch hangs; nothing here measures speed.
HANG_LIMIT = 20.0 * SLOWNESS


def wait_until(condition: Callable[[], bool], what: str, limit: float = HANG_LIMIT) -> None:
    """Blocks until `condition()` is true; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.005)


async def wait_until_async(condition: Callable[[], bool], what: str,
                           limit: float = HANG_LIMIT) -> None:
    """Like wait_until, but lets the running loop go on meanwhile."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def socket_count() -> int:
    """Open sockets of this process (a runtime worker makes its own poller descriptors lazily,
    so only sockets are compared)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # the listing's own descriptor, closed meanwhile
    return count


# Defined for every snippet that run_python runs.
PRELUDE = """\
import os
def threads():
    return len(os.listdir('/proc/self/task'))
"""


# The standard error of every child the running test made, in order: conftest.py adds it to the
# report of a test that fails, so that a failure shows what the child said, whatever the
# assertion printed.
children_stderr: list[str] = []


def keep_child_stderr(stderr: str | bytes | None) -> None:
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    children_stderr.append(stderr or "")


def run_child(args: list[str], env: dict[str, str] | None = None, timeout: float = HANG_LIMIT,
              cwd: str | pathlib.Path | None = None) -> subprocess.CompletedProcess[str]:
    """Runs a child process to its end, its output captured; its standard error is kept for
    the report, also when it is killed for taking longer than `timeout`."""
    try:
        result = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True,
                                timeout=timeout)
    except subprocess.TimeoutExpired as timed_out:
        keep_child_stderr(timed_out.stderr)  # what it said before it was killed
        raise
    keep_child_stderr(result.stderr)
    return result


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 60.0
               ) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter (same namespace, same hosts file)."""
    full_env = dict(os.environ)
    full_env.pop("QUESSEL_WORKER_THREADS", None)
    full_env.update(env or {})
    return run_child([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], full_env,
                     timeout * SLOWNESS)

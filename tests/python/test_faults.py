"""Faults that memory or thread exhaustion would cause, made by the test hooks of the test
builds (the sanitizer and debug-interpreter runs; skipped against a wheel, which has none):
a query whose task cannot be posted leaks no reference, and an outcome queued while no
hand-over thread could be started is still handed over."""

from __future__ import annotations

import pathlib
import subprocess

import pytest

import quessel
from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST
from stand_in_registry import Registry, reply
from support import run_python

CHILD_LIMIT = 90.0

pytestmark = pytest.mark.skipif(
    b"QUESSEL_TEST_HOOKS" not in pathlib.Path(quessel.__file__).read_bytes(),
    reason="the module was built without its test hooks")


def run_child(code: str, hooks: str) -> subprocess.CompletedProcess[str]:
    try:
        return run_python(code, env={"QUESSEL_TEST_HOOKS": hooks}, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired as hung:
        stderr = hung.stderr.decode() if isinstance(hung.stderr, bytes) else hung.stderr
        pytest.fail(f"the child hung; its stderr:\n{stderr}")


def test_a_query_that_cannot_be_posted_leaks_nothing() -> None:
    # Every post fails: each call raises, and its future, loop and context references are
    # released. The loop's own count shows it in any build; the debug interpreter's total
    # count shows every other reference too.
    result = run_child("""
        import asyncio, gc, sys
        import quessel

        async def calls(count):
            for n in range(count):
                try:
                    quessel.fetch_routes(n)
                except BaseException as error:
                    assert type(error).__name__ == "InternalError", repr(error)
                else:
                    raise AssertionError("the call did not fail")

        def total():
            gc.collect()
            return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0

        async def main():
            loop = asyncio.get_running_loop()
            await calls(50)
            loop_before, total_before = sys.getrefcount(loop), total()
            await calls(500)
            print(sys.getrefcount(loop) - loop_before, total() - total_before)

        asyncio.run(main())
    """, "post")
    assert result.returncode == 0, result.stderr
    loop_grew, total_grew = map(int, result.stdout.split())
    assert loop_grew == 0, result.stdout
    # The interpreter's own caches move a little (see test_refcount.py); a leak of the three
    # references of each call would add 1500.
    assert abs(total_grew) < 60, result.stdout


def test_an_outcome_is_handed_over_when_the_first_drainer_cannot_start(
        registry: Registry) -> None:
    registry.default = reply(TWO_PREFIXES)
    result = run_child("""
        import asyncio
        import quessel

        async def main():
            # Nothing else is handed over: the one outcome must not wait for another.
            async with asyncio.timeout(20):
                print(await quessel.fetch_routes(1))

        asyncio.run(main())
    """, "first-drainer-spawn")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{TWO_PREFIXES_LIST}\n", result.stderr
    assert "quessel: cannot start a thread for the hand-over: test hook" in result.stderr

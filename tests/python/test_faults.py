"""Faults that memory or thread exhaustion would cause, made by the test hooks of the test
builds (the sanitizer and debug-interpreter runs; skipped against a wheel, which has none):
a query whose object cannot be made or whose task cannot be posted raises MemoryError and
leaks no reference; an outcome queued while no hand-over thread could be started is still
handed over; a list that cannot be made (its early pieces not kept, or no memory for it at its
final length) ends its call with MemoryError, never a pending future."""

from __future__ import annotations

import subprocess

import pytest

from conftest import NO_KEY, NO_KEY_MESSAGE, TWO_PREFIXES, TWO_PREFIXES_LIST, needs_test_hooks
from stand_in_registry import Registry, reply
from support import run_python

CHILD_LIMIT = 90.0

pytestmark = needs_test_hooks


def run_child(code: str, hooks: str) -> subprocess.CompletedProcess[str]:
    try:
        return run_python(code, env={"QUESSEL_TEST_HOOKS": hooks}, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired as hung:
        stderr = hung.stderr.decode() if isinstance(hung.stderr, bytes) else hung.stderr
        pytest.fail(f"the child hung; its stderr:\n{stderr}")


@pytest.mark.parametrize("hook", ["query", "post"])
def test_a_query_that_cannot_start_raises_memory_error_and_leaks_nothing(hook: str) -> None:
    # Every query object (or every post) fails: each call raises MemoryError, and its
    # future, loop and context references are released. The loop's own count shows it in any build; the debug interpreter's total
    # count shows every other reference too.
    result = run_child("""
        import asyncio, gc, sys
        import quessel

        async def calls(count):
            for n in range(count):
                try:
                    quessel.fetch_routes(n)
                except BaseException as error:
                    assert type(error) is MemoryError, repr(error)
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
    """, hook)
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


# Over the size from which a reply's pieces are told while it arrives (1 MiB of block).
LARGE_COUNT = 90_000


def large_reply() -> bytes:
    block = "\n".join(f"10.{k >> 8 & 255}.{k & 255}.0/24" for k in range(LARGE_COUNT)).encode()
    return b"A%d\n" % len(block) + block + b"C\n"


@pytest.mark.parametrize("hook, answer", [
    ("told-pieces", "large"),
    ("list", "large"),
    ("list", "small"),
])
def test_a_list_that_cannot_be_made_ends_its_call_with_memory_error(
        registry: Registry, hook: str, answer: str) -> None:
    registry.default = reply(large_reply() if answer == "large" else TWO_PREFIXES)
    result = run_child("""
        import asyncio
        import quessel

        async def main():
            async with asyncio.timeout(20):
                try:
                    await quessel.fetch_routes(1)
                except MemoryError:
                    print("MemoryError")
                # Later calls are not held up by the one that failed.
                await asyncio.gather(*(quessel.fetch_routes(n) for n in range(2, 6)),
                                     return_exceptions=True)
                print("went on")

        asyncio.run(main())
    """, hook)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "MemoryError\nwent on\n", result.stderr


def test_a_failure_is_handed_over_when_lists_cannot_be_made(registry: Registry) -> None:
    registry.default = reply(NO_KEY)
    result = run_child("""
        import asyncio
        import quessel

        async def main():
            async with asyncio.timeout(20):
                try:
                    await quessel.fetch_routes(1)
                except ConnectionError as error:
                    print(error)

        asyncio.run(main())
    """, "list")
    assert result.returncode == 0, result.stderr
    assert result.stdout == NO_KEY_MESSAGE + "\n", result.stderr

"""No reference is leaked, on any way a call can end: the interpreter's total reference count
stays flat over calls that succeed, fail in each way, raise at once or are cancelled. Needs a
debug interpreter (sys.gettotalrefcount) and the module built for it with Py_DEBUG, or the
module's own reference changes are not counted."""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import sys
import time
from collections.abc import Awaitable, Callable

import pytest

import quessel
import fault_scenarios as fr
from conftest import REFUSED_MESSAGE
from stand_in_registry import set_hosts
from support import HANG_LIMIT

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter")

# Every kind of call ends its own way; each is counted apart, so that a leak on one way out
# is not lost among the others (together well over a thousand calls).
CALLS_PER_KIND = 150
WARM_UP_CALLS = 30
BATCH = 10
# Noise of the interpreter's own caches between two quiet moments (seen: up to about 40
# whatever the number of calls); a leak of one reference per call adds 150.
REFERENCE_SLACK = 60

def asn_of(scenario: str, n: int) -> int:
    """A few ASes per scenario, so that the expected lists, which fault_scenarios.py keeps,
    are all made during the warm-up."""
    return fr.asn_for(scenario, n % 10)


class RaisingIndex:
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __index__(self) -> int:
        raise self.error


async def expect_list(asn: int) -> None:
    assert await quessel.fetch_routes(asn) == fr.prefixes_of(asn)


async def expect_error(asn: int, kind: type, message: str | None) -> None:
    with pytest.raises(kind) as raised:
        await quessel.fetch_routes(asn)
    if message is not None:
        assert raised.value.args == (message,)


async def expect_outcome(asn: int) -> None:
    """The outcome that the fault scenario of `asn` calls for."""
    expected = fr.expected_outcome(asn)
    if expected.prefixes is not None:
        await expect_list(asn)
        return
    with pytest.raises(Exception) as raised:
        await quessel.fetch_routes(asn)
    assert type(raised.value).__name__ == expected.error
    assert raised.value.args == (expected.message,)


async def succeed(n: int) -> None:
    await expect_outcome(asn_of(fr.GOOD, n))


async def succeed_large(n: int) -> None:
    await expect_outcome(asn_of(fr.LARGE, n))


async def huge(n: int) -> None:
    # Taken up as it arrives: whole, cut short, or not UTF-8 near its end.
    await expect_outcome(fr.asn_for(fr.HUGE_SCENARIOS[n % 3], n // 3 % 3))


async def cancel_during_huge(n: int) -> None:
    asn = fr.asn_for(fr.HUGE, n % 3)
    future = quessel.fetch_routes(asn)
    asyncio.get_running_loop().call_later(0.001 * (n % 16), future.cancel)
    try:
        assert await future == fr.prefixes_of(asn)
    except asyncio.CancelledError:
        assert future.cancelled()


async def no_key(n: int) -> None:
    await expect_outcome(asn_of(fr.NO_KEY, n))


async def early_eof(n: int) -> None:
    await expect_outcome(asn_of(fr.CLOSE_IN_BLOCK, n))


async def invalid_utf8(n: int) -> None:
    await expect_outcome(asn_of(fr.INVALID_UTF8, n))


async def abort(n: int) -> None:
    await expect_outcome(asn_of(fr.CLOSE_BEFORE_REPLY, n))


async def refused(n: int) -> None:
    await expect_error(n, ConnectionError, REFUSED_MESSAGE)


async def unresolvable(n: int) -> None:
    with pytest.raises(ConnectionError, match="^Failed to connect: "):
        await quessel.fetch_routes(n)


async def argument_errors(n: int) -> None:
    for args, kwargs, kind in [
        ((), {}, TypeError),
        ((1, 2), {}, TypeError),
        ((1,), {"asn": 2}, TypeError),
        ((), {"x": n}, TypeError),
        ((), {"\udc80": n}, TypeError),
        ((str(n),), {}, TypeError),
        ((2**31 + n,), {}, OverflowError),
        ((2**70,), {}, OverflowError),
        ((RaisingIndex(TypeError("no")),), {}, TypeError),
        ((RaisingIndex(ValueError("no")),), {}, ValueError),
    ]:
        with pytest.raises(kind):
            quessel.fetch_routes(*args, **kwargs)


async def cancel_while_hanging(n: int) -> None:
    future = quessel.fetch_routes(asn_of(fr.HANG, n))
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.02):
            await future
    assert future.cancelled()


async def cancel_at_once(n: int) -> None:
    future = quessel.fetch_routes(asn_of(fr.GOOD, n))
    future.cancel()
    await asyncio.sleep(0)
    assert future.cancelled()


async def cancel_around_the_reply(n: int) -> None:
    future = quessel.fetch_routes(asn_of(fr.TRICKLE, n))
    asyncio.get_running_loop().call_later(0.001 * (n % 20), future.cancel)
    try:
        assert await future == fr.prefixes_of(asn_of(fr.TRICKLE, n))
    except asyncio.CancelledError:
        assert future.cancelled()


async def never_awaited(n: int) -> None:
    future = quessel.fetch_routes(asn_of(fr.GOOD, n))
    await asyncio.wait([future])


# One thread without a loop, kept: a pool that grows would add references of its own.
thread_without_loop = concurrent.futures.ThreadPoolExecutor(max_workers=1)


async def no_running_loop(n: int) -> None:
    def call() -> None:
        with pytest.raises(RuntimeError, match="no running event loop"):
            quessel.fetch_routes(n)

    await asyncio.get_running_loop().run_in_executor(thread_without_loop, call)


Kind = Callable[[int], Awaitable[None]]
# Each kind, with the addresses the registry's name resolves to while it runs.
KINDS: list[tuple[Kind, tuple[str, ...]]] = [
    (succeed, ("127.0.0.1",)),
    (succeed_large, ("127.0.0.1",)),
    (huge, ("127.0.0.1",)),
    (cancel_during_huge, ("127.0.0.1",)),
    (no_key, ("127.0.0.1",)),
    (early_eof, ("127.0.0.1",)),
    (invalid_utf8, ("127.0.0.1",)),
    (abort, ("127.0.0.1",)),
    (refused, ("127.0.0.2",)),  # nothing listens there
    (unresolvable, ()),
    (argument_errors, ("127.0.0.1",)),
    (no_running_loop, ("127.0.0.1",)),
    (cancel_while_hanging, ("127.0.0.1",)),
    (cancel_at_once, ("127.0.0.1",)),
    (cancel_around_the_reply, ("127.0.0.1",)),
    (never_awaited, ("127.0.0.1",)),
]


async def loop_references() -> int:
    """References to the running loop, counted at the same point of the same awaits each
    time, so that only what others hold differs."""
    await asyncio.sleep(0.005)
    gc.collect()
    return sys.getrefcount(asyncio.get_running_loop())


async def quiet(references_at_rest: int) -> int:
    """Waits until no task of the runtime holds the loop any more, then returns the total
    reference count."""
    deadline = time.monotonic() + HANG_LIMIT
    while (held := await loop_references() - references_at_rest) > 0:
        if time.monotonic() > deadline:
            pytest.fail(f"the loop keeps {held} references more")
    gc.collect()
    return sys.gettotalrefcount()


@pytest.mark.timeout(120)
@pytest.mark.parametrize(("kind", "addresses"), KINDS, ids=[kind.__name__ for kind, _ in KINDS])
def test_total_reference_count_stays_flat(registry_process, capfd, kind: Kind,
                                          addresses: tuple[str, ...]) -> None:
    async def batches(first: int, count: int) -> None:
        for start in range(first, first + count, BATCH):
            await asyncio.gather(*(kind(n) for n in range(start, start + BATCH)))

    async def main() -> tuple[int, int]:
        # Under -X dev the loop runs in debug mode and logs every callback slower than 100 ms,
        # and pytest keeps each log record, with its references: on a loaded machine the count
        # would grow by those warnings, not by anything of the module's.
        asyncio.get_running_loop().slow_callback_duration = float("inf")
        at_rest = await loop_references()
        await batches(1, WARM_UP_CALLS)
        before = await quiet(at_rest)
        await batches(1 + WARM_UP_CALLS, CALLS_PER_KIND)
        after = await quiet(at_rest)
        return before, after

    set_hosts(*addresses)
    try:
        before, after = asyncio.run(main())
    finally:
        set_hosts("127.0.0.1")
    assert after - before <= REFERENCE_SLACK, (
        f"{after - before} more references after {CALLS_PER_KIND} calls")
    # Nothing reached standard error but the reports of aborted tasks.
    lines = capfd.readouterr().err.splitlines()
    assert [line for line in lines if not line.startswith("quessel: background task")] == []

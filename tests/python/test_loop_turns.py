"""The loop is never held long by a large reply: its strings are made in short steps on a pool
thread, the last ones too, and the loop's own callbacks run between those steps. Steps are
seen through the memory the strings take (tracemalloc counts every Python allocation, on any
thread), sampled by a callback that runs on every turn of the loop."""

from __future__ import annotations

import asyncio
import sys
import threading
import tracemalloc

import pytest

import quessel
from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST
from stand_in_registry import Registry, Script, Send, Signal, WaitFor, reply
from support import HANG_LIMIT
from test_large_reply import joined, many_prefixes

pytestmark = pytest.mark.asyncio
# Over the size from which strings are made while the reply arrives (1 MiB of block), and a
# tail that takes many steps to make even on a fast build: tracemalloc slows every string down
# to about a microsecond, so that a step of about 1 ms makes some thousand.
HEAD_PREFIXES = 80_000
TAIL_PREFIXES = 120_000
# The share of the tail's strings that one stretch between two loop turns may make where the
# interpreter's lock is on: a step makes far fewer, and the loop's thread, waiting for the
# lock, is handed it at the end of a step at the latest once a switch interval (5 ms) passes.
LARGEST_SHARE = 1 / 2


async def test_loop_turns_between_the_steps_that_make_a_large_reply(registry: Registry) -> None:
    prefixes = many_prefixes(HEAD_PREFIXES + TAIL_PREFIXES)
    head = joined(prefixes[:HEAD_PREFIXES])
    tail = joined(prefixes[HEAD_PREFIXES:])
    block = head + tail
    head_sent = threading.Event()
    small_done = threading.Event()

    # The stream ends only once the small query has completed.
    registry.play(1, Script(Send(b"A%d\n" % len(block) + head), Signal(head_sent),
                            WaitFor(small_done), Send(tail + b"C\n")))
    registry.play(2, reply(TWO_PREFIXES))
    loop = asyncio.get_running_loop()
    samples: list[int] = []
    sampling = True

    def sample() -> None:
        samples.append(tracemalloc.get_traced_memory()[0])
        if sampling:
            loop.call_soon(sample)

    tracemalloc.start()
    try:
        sample()
        big = quessel.fetch_routes(1)
        async with asyncio.timeout(HANG_LIMIT):
            while not head_sent.is_set():
                await asyncio.sleep(0.001)
            small = await quessel.fetch_routes(2)
        assert small == TWO_PREFIXES_LIST
        assert not big.done()
        tail_from = len(samples)
        small_done.set()
        async with asyncio.timeout(HANG_LIMIT):
            result = await big
        sampling = False
        tail_samples = samples[tail_from - 1:]
    finally:
        tracemalloc.stop()

    assert result == prefixes
    rises = [after - before for before, after in zip(tail_samples, tail_samples[1:], strict=False)]
    made = tail_samples[-1] - tail_samples[0]
    largest = max(rises)
    assert made > 0
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        steps = sum(rise > made / 100 for rise in rises)
        assert largest < made * LARGEST_SHARE, (
            f"one stretch between two loop turns made {largest} of the tail's {made} bytes of "
            f"strings ({steps} turns saw strings made)")
    # Where the interpreter's lock is off the loop never waits for a step, but tracemalloc then
    # takes one lock of its own for every allocation on any thread: on a loaded machine the
    # maker, allocating string after string, kept the loop's thread waiting for that lock while
    # the whole tail was made (100 to 300 ms; a 4 to 12 ms gap at most with tracemalloc off).
    # test_handover checks without tracemalloc that the loop turns during a stretch there.

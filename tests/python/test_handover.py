"""The hand-over's turn: one thread works attached for the background at a time, in stretches,
and the loop runs between any two of them however many large lists are made at once; a huge
prefix is made without holding the loop; an outcome that a closed loop cannot take is let go
of once reported.

Stretches are seen through the audit event quessel.stretch ("begin", "end") that each one
raises, in a child (an audit hook stays for the process's life); the loop's turns through a
callback that runs on every turn. With the interpreter's lock on, both append to one list in
the order they happened, so the checks read the order of events, not the clock."""

from __future__ import annotations

import asyncio
import gc
import re
import subprocess
import sys
import threading
import weakref

import pytest

import quessel
from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST, needs_test_hooks
from stand_in_registry import Registry, Script, Send, WaitFor, reply
from support import run_python, wait_until
from test_cancellation import query_arrived

# A child that records stretches and loop turns while it awaits the calls of `ASNS`, then
# checks each list against `expected(asn)` and prints the events, one letter each: "b" and "e"
# for a stretch's begin and end, "L" for a turn of the loop.
CHILD = """
import asyncio, os, sys
import quessel

events = []

def hook(event, args):
    if event == "quessel.stretch":
        events.append(args[0][0])

sys.addaudithook(hook)
# The loop's thread runs as soon as it can (real-time priority, where the test may set it):
# whether it took its turn then shows the module's turn-taking, not how long a loaded machine
# takes to wake a thread.
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    prompt = True
except (AttributeError, OSError):
    prompt = False
# Nor does a collection on the loop's thread stand between a stretch and the loop's turn.
import gc
gc.disable()
{expected}

async def main():
    loop = asyncio.get_running_loop()
    turning = True

    def turn():
        events.append("L")
        if turning:
            loop.call_soon(turn)

    turn()
    lists = await asyncio.gather(*(quessel.fetch_routes(asn) for asn in {asns!r}))
    turning = False
    for asn, got in zip({asns!r}, lists):
        assert got == expected(asn), (asn, len(got))
    print(sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True, prompt)
    print("".join(events))

asyncio.run(main())
"""

CHILD_LIMIT = 120.0


def run_recorded(expected: str, asns: list[int], env: dict[str, str]
                 ) -> tuple[bool, bool, str]:
    code = CHILD.format(expected=expected, asns=asns)
    try:
        result = run_python(code, env=env, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert result.returncode == 0, result.stderr
    lock_on, prompt, events = result.stdout.split()
    return lock_on == "True", prompt == "True", events


def squeezed(events: str) -> str:
    """The events with each run of loop turns written once, as "L"."""
    return re.sub("L+", "L", events)


def stretches(events: str) -> list[str]:
    """What happened between the end of one stretch and the begin of the next."""
    return [gap for gap in events.split("e")[1:-1] if "b" in gap]


# Several lists large enough to take many stretches each, some made while their replies
# arrive, small enough for the sanitizer and debug builds: 60,000 prefixes (1.3 MB) each.
LISTS = [1, 2, 3, 4, 5, 6]
PREFIXES_PER_LIST = 60_000
EXPECTED_LISTS = f"""
def expected(asn):
    return [f"{{asn}}.{{k >> 16}}.{{k >> 8 & 255}}.{{k & 255}}/32" for k in range({PREFIXES_PER_LIST})]
"""


def list_block(asn: int) -> bytes:
    prefixes = [f"{asn}.{k >> 16}.{k >> 8 & 255}.{k & 255}/32" for k in range(PREFIXES_PER_LIST)]
    return ("\n".join(prefixes) + "\n").encode()


def list_reply(asn: int) -> Script:
    block = list_block(asn)
    return reply(b"A%d\n" % len(block), block, b"C\n")


# PYTHON_GIL=1 keeps the lock on in a free-threaded interpreter too (and changes nothing
# elsewhere), so that the one-turn rule is checked on both kinds of interpreter.
@pytest.mark.parametrize("setting", [{}, {"PYTHON_GIL": "1"}], ids=["default", "PYTHON_GIL=1"])
def test_the_loop_runs_between_any_two_stretches_while_lists_are_made(
        registry: Registry, setting: dict[str, str]) -> None:
    for asn in LISTS:
        registry.play(asn, list_reply(asn))
    lock_on, prompt, events = run_recorded(EXPECTED_LISTS, LISTS, setting)
    gaps = stretches(events)
    assert events.count("b") >= len(LISTS), f"too few stretches seen: {events.count('b')}"
    if lock_on:
        # One background thread works attached at a time, and it pauses after each stretch,
        # a new drainer's first one included: the loop, waiting, takes its turn before the
        # next stretch begins. Even at real-time priority its thread misses a pause now and
        # then on a loaded machine, rows of them when its processor is taken from it (the
        # kernel stops a real-time thread that ran 95% of a second, sched_rt_runtime_us; a
        # hypervisor): 4 to 15% of them seen missed in runs under load. Several
        # threads taking the interpreter in turns, or a release taken straight back, miss
        # most pauses.
        missed = sum("L" not in gap.split("b")[0] for gap in gaps)
        assert missed * 4 < len(gaps), (
            f"{missed} of {len(gaps)} stretches began with no turn of the loop since the one "
            f"before (real-time loop: {prompt}); events: {squeezed(events)}")
    else:
        # Without the lock the loop never waits for a stretch: it turns while one runs.
        inside = [part.split("e")[0] for part in events.split("b")[1:]]
        assert any("L" in part for part in inside), "the loop never turned during a stretch"


# A child that starts the large lists, then, once their first stretch has run, a small query;
# it prints one letter per event: "b" a stretch began, "D" a large list completed, "Q" the
# small query was made, "S" it completed.
SMALL_CHILD = """
import asyncio, gc, sys
import quessel

events = []

def hook(event, args):
    if event == "quessel.stretch" and args[0][0] == "b":
        events.append("b")

sys.addaudithook(hook)
gc.disable()
{expected}

async def main():
    large = [asyncio.ensure_future(quessel.fetch_routes(asn)) for asn in {asns!r}]
    for future in large:
        future.add_done_callback(lambda _: events.append("D"))
    while "b" not in events:
        await asyncio.sleep(0.0005)
    events.append("Q")
    small = await quessel.fetch_routes({small})
    events.append("S")
    assert small == {small_list!r}, small
    for asn, got in zip({asns!r}, await asyncio.gather(*large)):
        assert got == expected(asn), (asn, len(got))
    print("".join(events))

asyncio.run(main())
"""


def paced_list_reply(asn: int) -> Script:
    """`list_reply`, its block sent in 20 pieces 20 ms apart: the lists are made in stretches
    as their replies arrive, and none can be complete before the last piece, some 0.4 s on."""
    block = list_block(asn)
    step = len(block) // 20 + 1
    pieces = [block[at:at + step] for at in range(0, len(block), step)]
    return reply(b"A%d\n" % len(block), *pieces, b"C\n", pause=0.02)


def test_a_small_outcome_does_not_wait_behind_the_lists_being_made(registry: Registry) -> None:
    for asn in LISTS:
        registry.play(asn, paced_list_reply(asn))
    registry.play(64496, reply(TWO_PREFIXES))
    code = SMALL_CHILD.format(expected=EXPECTED_LISTS, asns=LISTS, small=64496,
                             small_list=TWO_PREFIXES_LIST)
    try:
        result = run_python(code, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert result.returncode == 0, result.stderr
    events = result.stdout.strip()
    assert events.count("D") == len(LISTS), events
    # A small outcome queued behind the lists being made would complete after the last of them.
    # It is handed over at a turn of its own instead, made when the first stretch was seen and
    # answered at once, while the lists' last pieces are some 0.4 s away: lists complete, and
    # stretches run, after it.
    after = events[events.index("S"):]
    assert "D" in after and "b" in after, (
        f"the small query completed after {events.count('D') - after.count('D')} of "
        f"{len(LISTS)} large lists; events: {events}")


# A child that starts one large list and, once the test hook says that the strings kept aside
# begin to move into it, a small query; it prints one letter per event: "M" the move began, "Q"
# the small query was made, "S" it completed, "D" the large list completed.
ASIDE_CHILD = """
import asyncio, gc, sys, threading
import quessel

events = []
moving = threading.Event()

def hook(event, args):
    if event == "quessel.test.aside_move":
        events.append("M")
        moving.set()

sys.addaudithook(hook)
gc.disable()
{expected}

async def main():
    large = asyncio.ensure_future(quessel.fetch_routes({asn}))
    large.add_done_callback(lambda _: events.append("D"))
    while not moving.is_set():
        if large.done():
            raise SystemExit("the list completed with no move of strings kept aside: " + "".join(events))
        await asyncio.sleep(0.0005)
    events.append("Q")
    small = await quessel.fetch_routes({small})
    events.append("S")
    assert small == {small_list!r}, small
    assert await large == expected({asn})
    await asyncio.sleep(0)  # the done callback, scheduled when the list completed, has run
    print("".join(events))

asyncio.run(main())
"""

# Enough strings made while the reply arrives for several chunks kept aside (262,144 each),
# however slow the build: the reply's last bytes come a second after the rest.
ASIDE_PREFIXES = 500_000


@needs_test_hooks
def test_an_outcome_queued_while_the_strings_kept_aside_move_in_is_handed_over_first(
        registry: Registry) -> None:
    prefixes = [f"10.{k >> 16}.{k >> 8 & 255}.{k & 255}/32" for k in range(ASIDE_PREFIXES)]
    block = ("\n".join(prefixes) + "\n").encode()
    cut = len(block) - 100
    registry.play(7, reply(b"A%d\n" % len(block) + block[:cut], block[cut:] + b"C\n", pause=1.0))
    registry.play(64496, reply(TWO_PREFIXES))
    expected = f"""
def expected(asn):
    return [f"10.{{k >> 16}}.{{k >> 8 & 255}}.{{k & 255}}/32" for k in range({ASIDE_PREFIXES})]
"""
    code = ASIDE_CHILD.format(expected=expected, asn=7, small=64496, small_list=TWO_PREFIXES_LIST)
    try:
        result = run_python(code, env={"QUESSEL_TEST_HOOKS": "aside-move"}, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert result.returncode == 0, result.stderr
    # The hook holds the move's first chunk until the small outcome is queued. The chunks then
    # move one at a time, and the small outcome is handed over between two of them, before the
    # large list, which needs the rest of the chunks, is complete.
    assert result.stdout.strip() == "MQSD", result.stdout


# One prefix of 24 MiB: copying it onto fresh pages takes several milliseconds, far over a
# stretch, and leaves the loop's thread time to wake.
HUGE = 24 << 20


@pytest.mark.parametrize("unit", ["a", "é", "\U0001f600"], ids=["ascii", "latin-1", "astral"])
def test_one_huge_prefix_is_made_without_holding_the_loop(registry: Registry, unit: str) -> None:
    encoded = unit.encode()
    count = HUGE // len(encoded)
    block = encoded * count + b"\n"
    registry.play(5, reply(b"A%d\n" % len(block), block, b"C\n"))
    expected = f"""
def expected(asn):
    return [{unit!r} * {count}]
"""
    _, _, events = run_recorded(expected, [5], {})
    # The string is allocated attached and filled detached, inside one stretch: the loop
    # turns while that stretch is under way, the lock on or off.
    inside = [part.split("e")[0] for part in events.split("b")[1:]]
    assert any("L" in part for part in inside), (
        f"the loop never turned while a stretch ran ({events.count('b')} stretches)")


def test_an_outcome_that_a_closed_loop_cannot_take_is_let_go(registry: Registry,
                                                              monkeypatch) -> None:
    count = 5_000
    prefixes = [f"172.{k >> 8 & 255}.{k & 255}.0/24" for k in range(count)]
    block = ("\n".join(prefixes) + "\n").encode()
    release = threading.Event()
    reported = threading.Event()

    def excepthook(*args) -> None:
        reported.set()

    monkeypatch.setattr(sys, "excepthook", excepthook)
    registry.play(3333, Script(WaitFor(release), Send(b"A%d\n" % len(block), block, b"C\n")))
    loop = asyncio.new_event_loop()

    async def start() -> asyncio.Future:
        return quessel.fetch_routes(3333)

    future = loop.run_until_complete(start())
    wait_until(lambda: query_arrived(registry), "the query")
    loop.close()
    gone = weakref.ref(future)
    del future
    release.set()
    wait_until(reported.is_set, "the hand-over to report its failure")
    try:
        # The report stays as PyErr_PrintEx leaves it...
        assert isinstance(sys.last_exc, RuntimeError)
        assert sys.last_traceback is sys.last_exc.__traceback__ is not None
        # ...but keeps neither the future nor the list: once the hook returned, the frames
        # of the failed call_soon_threadsafe(completer, future, complete, list) let go.
        wait_until(lambda: gc.collect() is not None and gone() is None, "the future to go")
        assert not any(type(item) is list and item is not prefixes and item == prefixes
                       for item in gc.get_objects()), "the list is still alive"
    finally:
        del sys.last_exc, sys.last_type, sys.last_value, sys.last_traceback


# A child that makes `ROUNDS` queries one after another and prints, for each stretch's begin, the
# number of the thread state it ran on: a threading.local lives as long as its thread's state,
# so a new number means a drainer started afresh on a new thread state.
SEQUENTIAL_CHILD = """
import asyncio, itertools, sys, threading
import quessel

numbers = itertools.count()
local = threading.local()
seen = []

def hook(event, args):
    if event == "quessel.stretch" and args[0] == "begin":
        if not hasattr(local, "number"):
            local.number = next(numbers)
        seen.append(local.number)

sys.addaudithook(hook)

async def main():
    for _ in range({rounds}):
        assert await quessel.fetch_routes(7) == ["192.0.2.0/24"]

asyncio.run(main())
print(" ".join(map(str, seen)))
"""

ROUNDS = 40


@pytest.mark.skipif(getattr(sys, "_is_gil_enabled", lambda: True)(),
                    reason="the drainer waits only where the interpreter's lock is off")
def test_a_drainer_waits_for_the_next_outcome_before_it_gives_up_its_thread_state(
        registry: Registry) -> None:
    # Making a thread state costs a free-threaded interpreter far more than a delivery, so
    # where the lock is off the drainer waits a little, detached, for the next outcome rather
    # than stop at once. A query made once the one before has completed takes a fraction of a
    # millisecond here: most find the drainer of the one before still there. Without the wait
    # every one starts afresh (40 of 40 seen); with it, 1 to 3 on an idle machine, 2 to 12 with
    # eight copies of this test running at once.
    registry.play(7, reply(b"A13\n", b"192.0.2.0/24\n", b"C\n"), times=ROUNDS)
    try:
        result = run_python(SEQUENTIAL_CHILD.format(rounds=ROUNDS), timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert result.returncode == 0, result.stderr
    numbers = [int(n) for n in result.stdout.split()]
    assert len(numbers) >= ROUNDS, f"too few stretches seen: {numbers}"
    states = len(set(numbers))
    assert states * 4 <= ROUNDS * 3, (
        f"{states} thread states made for {ROUNDS} queries one after another: {numbers}")

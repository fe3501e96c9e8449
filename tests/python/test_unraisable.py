"""An exception that no caller can receive, raised on a hand-over thread, is reported through
sys.excepthook whatever its type: a SystemExit or KeyboardInterrupt there neither ends the
process, nor hangs it, nor makes it end by SIGINT; later queries complete as usual."""

from __future__ import annotations

import subprocess

import pytest

from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST
from stand_in_registry import Registry, reply
from support import run_python

# Bounds the child only to catch a hang (the interpreter's exit run on a pool thread waits for
# that very thread for good).
CHILD_LIMIT = 90.0

CHILD = """
import asyncio, sys, threading, traceback
import quessel

WHERE = sys.argv[1]
class LeavingNow(SystemExit): pass
class Interrupted(KeyboardInterrupt): pass
TO_RAISE = [eval(name) for name in sys.argv[2:]]
raised = []
loop_thread = threading.get_ident()

def raise_next(where):
    # Each exception once, on the hand-over's thread.
    if WHERE == where and len(raised) < len(TO_RAISE) and threading.get_ident() != loop_thread:
        error = TO_RAISE[len(raised)](f"raised by {where}")
        raised.append(error)
        raise error

class Future(asyncio.Future):
    def cancelled(self):
        raise_next("cancelled")
        return super().cancelled()

class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        return Future(loop=self)
    def call_soon_threadsafe(self, *args, **kwargs):
        raise_next("call_soon_threadsafe")
        return super().call_soon_threadsafe(*args, **kwargs)

async def until(condition):
    for _ in range(4000):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("timed out")

async def main():
    firsts = []
    for n, kind in enumerate(TO_RAISE):
        firsts.append(quessel.fetch_routes(n))
        await until(lambda: len(raised) > n and getattr(sys, "last_exc", None) is raised[n])
        error = raised[n]
        assert type(error) is kind
        assert sys.last_type is kind and sys.last_value is error
        assert sys.last_traceback is error.__traceback__ is not None
    later = await asyncio.gather(*(quessel.fetch_routes(100 + n) for n in range(4)))
    assert later == [TWO_PREFIXES_LIST] * 4, later
    if WHERE == "cancelled":
        # Taken as not cancelled: the outcome went on to its future.
        for first in firsts:
            assert await first == TWO_PREFIXES_LIST
    else:
        # Its completer was never scheduled: the future stays pending.
        assert not any(first.done() for first in firsts)
    print("went on")

with asyncio.Runner(loop_factory=Loop) as runner:
    runner.run(main())
"""


@pytest.mark.parametrize("where", ["call_soon_threadsafe", "cancelled"])
@pytest.mark.parametrize("raised", [
    ("SystemExit", "KeyboardInterrupt"),
    ("Interrupted", "LeavingNow"),
    ("KeyboardInterrupt",),  # alone, so that nothing hangs before the exit status shows it
], ids=["exit-then-interrupt", "subclasses", "interrupt-alone"])
def test_exit_and_interrupt_on_a_handover_thread_are_only_reported(
        registry: Registry, where: str, raised: tuple[str, ...]) -> None:
    registry.default = reply(TWO_PREFIXES)
    try:
        result = run_python(CHILD.replace("sys.argv[1]", repr(where)).replace(
            "sys.argv[2:]", repr(list(raised))).replace(
            "TWO_PREFIXES_LIST", repr(TWO_PREFIXES_LIST)), timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired as hung:
        stderr = hung.stderr.decode() if isinstance(hung.stderr, bytes) else hung.stderr
        pytest.fail(f"the child hung; its stderr:\n{stderr}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "went on\n", result.stderr
    for name in raised:
        # sys.excepthook's report, with the traceback through the raising method.
        assert f"{name}: raised by {where}\n" in result.stderr, result.stderr
    assert result.stderr.count("Traceback (most recent call last):") == len(raised), result.stderr
    assert f"in {where}\n" in result.stderr, result.stderr

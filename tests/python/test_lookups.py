"""Name lookups that hang on a slow name server never hold up the hand-over of a query that has
its reply: the server of slow_name_server.py answers the measured query's lookup at once, and
then holds back the lookups of hundreds of other queries. And a fork waits for the lookups
under way to end."""

from __future__ import annotations

import asyncio
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import pytest

import quessel
from conftest import prefixes_of
from slow_name_server import SlowNameServer, resolving_through, settled
from stand_in_registry import Registry, Script, Send, Signal, WaitFor
from support import HANG_LIMIT, keep_child_stderr, wait_until_async

# More lookups than the pool for blocking work has threads (512): they fill every thread they
# may take, and some of them wait for one.
HANGING = 600
MEASURED_AS = 64500


@pytest.fixture
def name_server() -> Iterator[SlowNameServer]:
    server = SlowNameServer()
    try:
        with resolving_through(server):
            yield server
    finally:
        server.close()


@pytest.mark.asyncio
async def test_a_finished_query_is_handed_over_while_lookups_hang(
        registry: Registry, name_server: SlowNameServer) -> None:
    block = ("\n".join(prefixes_of(MEASURED_AS)) + "\n").encode()
    arrived, reply_may_end = threading.Event(), threading.Event()
    # The reply is under way before the others' lookups start, and ends once they all hang.
    registry.play(MEASURED_AS, Script(Signal(arrived), Send(b"A%d\n" % len(block), block[:5]),
                                      WaitFor(reply_may_end), Send(block[5:], b"C\n")))
    measured = quessel.fetch_routes(MEASURED_AS)
    measured.add_done_callback(lambda _: name_server.events.append("measured query completed"))
    await wait_until_async(arrived.is_set, "the measured query to reach the registry")

    name_server.turn_slow()
    others = [quessel.fetch_routes(asn) for asn in range(1, HANGING + 1)]
    # At least as many as the pool may ever give lookups, well below the threads it has.
    await settled(name_server.hanging_lookups, 400)
    hanging = name_server.hanging_lookups()
    reply_may_end.set()

    # The order of events decides; the bound only keeps a failing run from hanging.
    await asyncio.wait({measured}, timeout=HANG_LIMIT)
    name_server.release()
    outcomes = await asyncio.wait_for(asyncio.gather(*others, return_exceptions=True),
                                      2 * HANG_LIMIT)

    assert name_server.events[:1] == ["measured query completed"], (
        f"the measured query waited for the {hanging} hanging lookups: {name_server.events}")
    assert measured.result() == prefixes_of(MEASURED_AS)
    for asn, outcome in enumerate(outcomes, 1):
        assert isinstance(outcome, ConnectionError), (asn, outcome)
        assert str(outcome).startswith("Failed to connect: "), (asn, outcome)
    assert len(registry.connections) == 1


# A child that starts a query, waits for a line on its standard input, then forks from another
# thread (the grandchild leaves at once) and prints when the fork returned, on the clock that
# every process shares.
FORKING_CHILD = """
import asyncio, os, sys, threading, time, warnings
import quessel

def fork():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
        pid = os.fork()
    if pid == 0:
        os._exit(0)
    returned = time.monotonic()
    _, status = os.waitpid(pid, 0)
    print("forked", returned, os.waitstatus_to_exitcode(status), flush=True)

async def main():
    query = quessel.fetch_routes({asn})
    print("asked", flush=True)
    sys.stdin.readline()
    forking = threading.Thread(target=fork)
    forking.start()
    try:
        await query
    except ConnectionError:
        pass
    forking.join()

asyncio.run(main())
"""


# A child forked while another thread is inside the C library's resolver may inherit a lock of
# the resolver's held, and then wait for good on its own first lookup. So a fork waits for the
# lookups under way to end. The name server is another process's: while a thread forks, no
# other Python code of the forking process runs.
@pytest.mark.asyncio
async def test_a_fork_waits_for_the_lookups_under_way(name_server: SlowNameServer) -> None:
    name_server.turn_slow()
    child = subprocess.Popen([sys.executable, "-c", FORKING_CHILD.format(asn=MEASURED_AS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        asked = await asyncio.to_thread(child.stdout.readline)
        assert asked == "asked\n", asked
        await settled(name_server.hanging_lookups, 1)
        child.stdin.write("\n")
        child.stdin.flush()
        # Room for a fork that would not wait to return before the lookup ends.
        await asyncio.sleep(0.3)
        released = time.monotonic()
        name_server.release()
        out, err = await asyncio.to_thread(child.communicate, timeout=HANG_LIMIT)
    except BaseException:
        child.kill()
        out, err = child.communicate()
        keep_child_stderr(err)
        raise
    keep_child_stderr(err)
    assert child.returncode == 0, err
    word, returned, status = out.split()
    assert (word, status) == ("forked", "0"), out
    assert float(returned) > released, (
        f"the fork returned {released - float(returned):.3f} s before the lookup under way ended")

"""Many calls at once, several threads with loops of their own, uvloop."""

from __future__ import annotations

import asyncio
import json
import threading

import pytest

import quessel
from conftest import (NO_KEY, NO_KEY_MESSAGE, NO_UVLOOP, TWO_PREFIXES, TWO_PREFIXES_LIST,
                      answer_by_asn, prefixes_of, uvloop)
from stand_in_registry import Registry, Script, hang, reply
from support import run_python, socket_count, thread_count, wait_until, wait_until_async


def answer_or_no_key(asn: int) -> Script:
    """Answers each AS with prefixes of its own; every third AS has no routes ("D")."""
    return reply(NO_KEY) if asn % 3 == 0 else answer_by_asn(asn)


async def expected_outcome(asn: int) -> list[str] | str:
    try:
        return await quessel.fetch_routes(asn)
    except ConnectionError as error:
        return str(error)


@pytest.mark.asyncio
async def test_a_thousand_calls_at_once(registry: Registry) -> None:
    registry.default = answer_or_no_key
    # The runtime exists from here on; what is counted below is what the calls add.
    assert await quessel.fetch_routes(1) == prefixes_of(1)
    registry.idle()
    threads_before, sockets_before = thread_count(), socket_count()

    asns = list(range(1000, 2000))
    results = await asyncio.gather(*(expected_outcome(asn) for asn in asns))

    for asn, result in zip(asns, results, strict=True):
        if asn % 3 == 0:
            assert result == NO_KEY_MESSAGE
        else:
            assert result == prefixes_of(asn), asn
    lists = [result for result in results if isinstance(result, list)]
    assert len({id(result) for result in lists}) == len(lists)
    assert len(registry.connections) == 1 + len(asns)

    registry.idle()
    assert socket_count() == sockets_before
    # The blocking pool may keep idle threads for a while, never more than 512.
    assert thread_count() <= threads_before + 512


def test_two_threads_with_loops_of_their_own(registry: Registry) -> None:
    registry.default = answer_or_no_key
    outcomes: dict[int, tuple] = {}
    barrier = threading.Barrier(2)

    def run(asn: int) -> None:
        async def main() -> tuple:
            barrier.wait(5)
            future = quessel.fetch_routes(asn)
            return asyncio.get_running_loop(), future.get_loop(), await future

        outcomes[asn] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(asn,)) for asn in (101, 202)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
        assert not thread.is_alive()

    (loop_a, future_loop_a, result_a), (loop_b, future_loop_b, result_b) = (
        outcomes[101], outcomes[202])
    assert future_loop_a is loop_a and future_loop_b is loop_b
    assert loop_a is not loop_b
    assert result_a == prefixes_of(101) and result_b == prefixes_of(202)


def test_concurrent_first_calls_build_one_runtime(registry: Registry) -> None:
    registry.default = reply(TWO_PREFIXES)
    workers = 8
    result = run_python("""
        import asyncio, json, threading
        import quessel
        barrier = threading.Barrier(4)
        before = threads()
        results = {}
        def run(i):
            async def main():
                barrier.wait(20)
                future = quessel.fetch_routes(i)
                barrier.wait(20)
                counted = threads()
                # No caller ends, taking its thread with it, before every one has counted.
                barrier.wait(20)
                results[i] = (counted, await future)
            asyncio.run(main())
        callers = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        print(json.dumps({"before": before, "results": results}))
    """, env={"QUESSEL_WORKER_THREADS": str(workers)})
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert len(report["results"]) == 4
    for threads_then, prefixes in report["results"].values():
        assert prefixes == TWO_PREFIXES_LIST
        # 4 callers and the runtime's workers, plus at most a few pool threads; a second
        # runtime would add another 8 workers.
        added = threads_then - report["before"] - 4
        assert workers <= added < 2 * workers, added


def test_awaiting_from_another_loop_fails_with_asyncio_error(registry: Registry) -> None:
    registry.play(3333, hang())
    loop = asyncio.new_event_loop()

    async def start() -> asyncio.Future:
        return quessel.fetch_routes(3333)

    future = loop.run_until_complete(start())

    async def await_elsewhere() -> None:
        await future

    with pytest.raises(RuntimeError, match="attached to a different loop"):
        asyncio.run(await_elsewhere())
    wait_until(lambda: bool(registry.connections) and b"\n" in registry.connections[0].received,
               "the query")
    future.cancel()
    loop.run_until_complete(asyncio.sleep(0.01))  # runs the done callback
    wait_until(registry.connections[0].closed_by_client.is_set, "the client to close")
    loop.close()


@pytest.mark.skipif(uvloop is None, reason=NO_UVLOOP)
def test_uvloop(registry: Registry) -> None:
    registry.default = answer_or_no_key

    async def main() -> None:
        loop = asyncio.get_running_loop()
        assert type(loop).__module__.startswith("uvloop")
        future = quessel.fetch_routes(7)
        assert asyncio.isfuture(future) and future.get_loop() is loop
        assert await future == prefixes_of(7)
        with pytest.raises(ConnectionError, match="^Failed to fetch routes: cannot parse"):
            await quessel.fetch_routes(9)
        results = await asyncio.gather(*(expected_outcome(asn) for asn in range(1, 201)))
        assert results[3] == prefixes_of(4)

        registry.play(11, hang())
        registry.default = None
        hanging = quessel.fetch_routes(11)
        await wait_until_async(lambda: len(registry.connections) == 203, "the last query")
        hanging.cancel()
        await wait_until_async(registry.connections[-1].closed_by_client.is_set,
                               "the client to close")

    with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
        runner.run(main())


def test_the_descriptor_table_is_grown_once_when_the_runtime_starts(registry: Registry) -> None:
    # Grown later, under a burst of connections, each doubling of the table would stall every
    # thread of the process; the runtime grows it up front, as far as the open-file limit lets.
    registry.default = reply(TWO_PREFIXES)
    result = run_python("""
        import asyncio, json, resource
        import quessel
        def table():
            with open("/proc/self/status") as status:
                return next(int(l.split()[1]) for l in status if l.startswith("FDSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        before = table()
        async def main():
            return await quessel.fetch_routes(1)
        prefixes = asyncio.run(main())
        print(json.dumps({"before": before, "after": table(), "limit": min(hard, 4096),
                          "prefixes": prefixes}))
    """)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["prefixes"] == TWO_PREFIXES_LIST
    if report["limit"] <= report["before"]:
        pytest.skip("the hard open-file limit is below the table's starting size")
    assert report["after"] >= report["limit"] > report["before"]

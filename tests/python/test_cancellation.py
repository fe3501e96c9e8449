"""Cancellation, late completion, a closed loop, and exceptions nobody can receive."""

from __future__ import annotations

import asyncio
import socket
import sys
import threading
import time

import pytest

import quessel
from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST
from stand_in_registry import Registry, Script, Send, WaitFor, hang, reply
from support import socket_count, wait_until, wait_until_async


def record_loop_reports(loop: asyncio.AbstractEventLoop) -> list[dict]:
    reports: list[dict] = []
    loop.set_exception_handler(lambda _, context: reports.append(context))
    return reports


def query_arrived(registry: Registry) -> bool:
    return bool(registry.connections) and b"\n" in registry.connections[0].received


async def cancel_task(future: asyncio.Future, task: asyncio.Task) -> None:
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancel_future(future: asyncio.Future, task: asyncio.Task) -> None:
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.asyncio
@pytest.mark.parametrize("cancel", [cancel_task, cancel_future], ids=["task", "future"])
async def test_cancel_while_the_registry_hangs(registry: Registry, capfd, cancel) -> None:
    reports = record_loop_reports(asyncio.get_running_loop())
    registry.play(3333, hang())
    future = quessel.fetch_routes(3333)

    async def caller() -> list[str]:
        return await future

    task = asyncio.create_task(caller())
    # The task must be awaiting the future before it is cancelled: the wait below does not
    # yield when the query has arrived already, and a task cancelled before it starts never
    # cancels the future (seen on a fast free-threaded run).
    await asyncio.sleep(0)
    await wait_until_async(lambda: query_arrived(registry), "the query")
    await cancel(future, task)
    assert future.cancelled()

    [conn] = registry.connections
    await wait_until_async(conn.closed_by_client.is_set, "the client to close its connection")
    await asyncio.sleep(0.05)  # whatever might still be scheduled runs now
    assert reports == []
    assert capfd.readouterr().err == ""


@pytest.mark.asyncio
async def test_time_limit_closes_the_connection(registry: Registry) -> None:
    registry.play(3333, hang())
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.2):
            await quessel.fetch_routes(3333)
    [conn] = registry.connections
    await wait_until_async(conn.closed_by_client.is_set, "the client to close its connection")


@pytest.mark.asyncio
async def test_cancel_while_connecting(hosts) -> None:
    # Makes sure the runtime exists before descriptors are counted.
    with pytest.raises(ConnectionError, match="Connection refused"):
        await quessel.fetch_routes(3333)
    # A listener that never accepts, its queue filled: the next connect waits for an answer
    # that does not come. Not the stand-in registry, which accepts every connection at once.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 43))
    listener.listen(0)
    filler = socket.create_connection(("127.0.0.1", 43))
    try:
        await asyncio.sleep(0.01)
        before = socket_count()
        future = quessel.fetch_routes(3333)
        await wait_until_async(lambda: socket_count() == before + 1, "the connect to start")
        await asyncio.sleep(0.1)
        assert not future.done()
        future.cancel()
        # The attempt's socket is closed.
        await wait_until_async(lambda: socket_count() == before, "the connecting socket to close")
    finally:
        filler.close()
        listener.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("pause", [0.0, 0.1], ids=["at-once", "after-scheduling"])
async def test_cancel_after_the_reply_arrived(registry: Registry, capfd, pause: float) -> None:
    reports = record_loop_reports(asyncio.get_running_loop())
    registry.play(3333, reply(TWO_PREFIXES))
    future = quessel.fetch_routes(3333)
    # Blocks the loop thread: the task finishes, closes its connection and hands over meanwhile.
    wait_until(lambda: bool(registry.connections) and
               registry.connections[0].closed_by_client.is_set(), "the reply to be read")
    time.sleep(pause)
    future.cancel()
    for _ in range(10):
        await asyncio.sleep(0.01)
    assert future.cancelled()
    assert reports == []
    assert capfd.readouterr().err == ""


@pytest.mark.asyncio
async def test_future_completed_by_someone_else_reports_invalid_state(
        registry: Registry) -> None:
    reports = record_loop_reports(asyncio.get_running_loop())
    registry.play(3333, reply(TWO_PREFIXES))
    future = quessel.fetch_routes(3333)
    wait_until(lambda: bool(registry.connections) and
               registry.connections[0].closed_by_client.is_set(), "the reply to be read")
    time.sleep(0.1)
    future.set_result("mine")
    await wait_until_async(lambda: bool(reports), "the loop's report")
    assert future.result() == "mine"
    [report] = reports
    assert isinstance(report["exception"], asyncio.InvalidStateError)


def test_closing_the_loop_while_a_query_runs(registry: Registry, capfd, monkeypatch) -> None:
    release = threading.Event()

    # What was printed is read once the hand-over's print is over: the capture empties its
    # file after each read, and a line written during a read would be lost.
    printed = threading.Event()

    def excepthook(*args) -> None:
        sys.__excepthook__(*args)
        printed.set()

    monkeypatch.setattr(sys, "excepthook", excepthook)
    registry.play(3333, Script(WaitFor(release), Send(TWO_PREFIXES)))
    loop = asyncio.new_event_loop()

    async def start() -> asyncio.Future:
        return quessel.fetch_routes(3333)

    future = loop.run_until_complete(start())
    wait_until(lambda: query_arrived(registry), "the query")
    loop.close()
    release.set()

    wait_until(printed.is_set, "the hand-over to print its failure")
    err = capfd.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n"), err
    assert err.endswith("RuntimeError: Event loop is closed\n"), err
    assert err.count("Traceback") == 1, err
    assert isinstance(sys.last_exc, RuntimeError)
    assert not future.done()
    del sys.last_exc, sys.last_type, sys.last_value, sys.last_traceback


class OddFuture(asyncio.Future):
    """A future whose n-th cancelled() call raises."""

    raise_on_call = 0

    def __init__(self, *, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__(loop=loop)
        self.cancelled_calls = 0

    def cancelled(self) -> bool:
        self.cancelled_calls += 1
        if self.cancelled_calls == self.raise_on_call:
            raise LookupError(f"cancelled() call {self.cancelled_calls}")
        return super().cancelled()


class OddLoop(asyncio.SelectorEventLoop):
    """Makes the next future odd (asyncio.sleep makes futures here too)."""

    odd_next = False

    def create_future(self) -> asyncio.Future:
        if self.odd_next:
            self.odd_next = False
            return OddFuture(loop=self)
        return super().create_future()


@pytest.mark.parametrize(
    ("raise_on_call", "completes", "printed", "loop_reports"),
    [
        # The hand-over prints it and goes on as if not cancelled.
        (1, True, True, False),
        # The completer lets it leave the callback: the loop reports it, nothing completes.
        (2, False, False, True),
        # The done callback prints it and takes the future as not cancelled.
        (3, True, True, False),
    ],
    ids=["hand-over", "completer", "done-callback"],
)
def test_cancelled_raising(registry: Registry, capfd, raise_on_call: int, completes: bool,
                           printed: bool, loop_reports: bool) -> None:
    registry.play(3333, reply(TWO_PREFIXES))
    OddFuture.raise_on_call = raise_on_call

    async def main() -> tuple[OddFuture, list[dict]]:
        loop = asyncio.get_running_loop()
        reports = record_loop_reports(loop)
        loop.odd_next = True
        future = quessel.fetch_routes(3333)
        assert type(future) is OddFuture
        if completes:
            await wait_until_async(lambda: future.cancelled_calls >= 3, "the done callback")
        else:
            await wait_until_async(lambda: bool(reports), "the loop's report")
        await asyncio.sleep(0.02)
        return future, reports

    try:
        with asyncio.Runner(loop_factory=OddLoop) as runner:
            future, reports = runner.run(main())
    finally:
        OddFuture.raise_on_call = 0

    message = f"LookupError: cancelled() call {raise_on_call}"
    assert future.done() is completes
    if completes:
        assert future.result() == TWO_PREFIXES_LIST
    assert (message in capfd.readouterr().err) is printed
    assert [str(r.get("exception")) for r in reports] == (
        [f"cancelled() call {raise_on_call}"] if loop_reports else [])
    if printed:
        del sys.last_exc, sys.last_type, sys.last_value, sys.last_traceback

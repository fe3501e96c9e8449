"""Queries through the real module against the scripted registry: results and failures. The
replies and their outcomes are those of the shared table (reply_cases.py)."""

from __future__ import annotations

import asyncio
import gc
import re
import socket

import pytest

import quessel
import quessel_background
import reply_cases
from conftest import (EMPTY_BLOCK, NO_KEY, NO_KEY_MESSAGE, REFUSED_MESSAGE, TWO_PREFIXES,
                      TWO_PREFIXES_LIST)
from stand_in_registry import Endless, Registry, Script, reply
from support import HANG_LIMIT, wait_until_async

pytestmark = pytest.mark.asyncio


class Index:
    def __index__(self) -> int:
        return 7


@pytest.mark.parametrize(
    ("args", "kwargs", "query"),
    [
        ((3333,), {}, b"!gAS3333\n"),
        ((), {"asn": 65000}, b"!gAS65000\n"),
        ((0,), {}, b"!gAS0\n"),
        ((-1,), {}, b"!gAS-1\n"),
        ((True,), {}, b"!gAS1\n"),
        ((Index(),), {}, b"!gAS7\n"),
        ((2147483647,), {}, b"!gAS2147483647\n"),
        ((-2147483648,), {}, b"!gAS-2147483648\n"),
    ],
    ids=["3333", "keyword", "zero", "minus-one", "true", "index", "int32-max", "int32-min"],
)
async def test_query_sent_for_asn(registry: Registry, args: tuple, kwargs: dict,
                                  query: bytes) -> None:
    registry.default = reply(EMPTY_BLOCK)
    assert await quessel.fetch_routes(*args, **kwargs) == []
    registry.idle()
    [conn] = registry.connections
    assert bytes(conn.received) == query
    assert conn.closed_by_client.is_set()


EXCHANGES = reply_cases.exchanges()


# The shared table of replies, each through the real module: a list of str, the registry
# error's ConnectionError, or the task's abort, reported on standard error too.
@pytest.mark.parametrize("case", EXCHANGES, ids=[case.name for case in EXCHANGES])
async def test_reply(registry: Registry, capfd, case: reply_cases.Exchange) -> None:
    pieces = [segment for segment in case.segments if segment]
    registry.play(64500, reply(*pieces, pause=case.pause, close=case.end == "close",
                               reset=case.end == "reset"))
    future = quessel.fetch_routes(64500)
    if case.prefixes is not None:
        result = await future
        assert type(result) is list
        assert all(type(prefix) is str for prefix in result)
        assert result == list(case.prefixes)
    elif case.error is not None:
        with pytest.raises(ConnectionError) as raised:
            await future
        message = f"Failed to fetch routes: {case.error}"
        assert type(raised.value) is ConnectionError
        assert raised.value.args == (message,)
        assert str(raised.value) == message
        assert raised.value.errno is None
        assert raised.value.__cause__ is None and raised.value.__context__ is None
    else:
        with pytest.raises(Exception) as raised:
            await future
        assert type(raised.value) is quessel_background.BackgroundTaskAborted
        assert raised.value.args == (f"background task aborted: {case.abort}",)
        assert not isinstance(raised.value, OSError)
        err = capfd.readouterr().err
        assert f"quessel: background task for AS64500 aborted: {case.abort}\n" in err
    registry.idle()
    [conn] = registry.connections
    assert bytes(conn.received) == b"!gAS64500\n"
    if case.end == "wait":
        assert conn.closed_by_client.is_set()


# Far more than the client may ever take in: only there so that a client that never gives up
# cannot keep the registry sending.
ENDLESS_CAP = 16 << 20


ENDLESS = reply_cases.endless_first_lines()


@pytest.mark.parametrize("case", ENDLESS, ids=[case.name for case in ENDLESS])
async def test_endless_first_line(registry: Registry, case: reply_cases.Endless) -> None:
    registry.play(3333, Script(Endless(case.start, case.unit, ENDLESS_CAP, HANG_LIMIT)))
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert type(raised.value) is ConnectionError
    assert raised.value.args == (f"Failed to fetch routes: {case.error}",)
    registry.idle()
    # The client closed the connection while the registry was still sending.
    [conn] = registry.connections
    assert conn.cut_off
    assert conn.sent < ENDLESS_CAP


async def test_large_reply(registry: Registry) -> None:
    prefixes = [f"10.{i // 256}.{i % 256}.0/24" for i in range(50_000)]
    block = ("\n".join(prefixes) + "\n").encode()
    registry.play(1, reply(b"A%d\n" % len(block), block, b"C\n"))
    assert await quessel.fetch_routes(1) == prefixes


async def test_each_call_gets_a_list_of_its_own(registry: Registry) -> None:
    registry.play(1, reply(EMPTY_BLOCK), times=2)
    first = await quessel.fetch_routes(1)
    second = await quessel.fetch_routes(1)
    assert first == second == []
    assert first is not second


async def test_returns_a_future_of_the_running_loop(registry: Registry) -> None:
    registry.play(3333, reply(TWO_PREFIXES))
    future = quessel.fetch_routes(3333)
    assert asyncio.isfuture(future)
    assert type(future) is asyncio.Future
    assert future.get_loop() is asyncio.get_running_loop()
    assert await future == TWO_PREFIXES_LIST


async def test_connection_refused(hosts) -> None:
    # No registry listens.
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == (REFUSED_MESSAGE,)
    assert isinstance(raised.value, OSError)


async def test_unresolvable_name(hosts) -> None:
    hosts()
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert re.fullmatch(r"Failed to connect: \S.* \(os error -?\d+\)", str(raised.value))


async def test_two_addresses_the_first_refuses(registry: Registry, hosts) -> None:
    hosts("::1", "127.0.0.1")
    # The resolver's order puts ::1 (nothing listens there) first.
    first = socket.getaddrinfo("whois.radb.net", 43, type=socket.SOCK_STREAM)[0]
    assert first[4][0] == "::1"
    registry.play(3333, reply(TWO_PREFIXES))
    assert await quessel.fetch_routes(3333) == TWO_PREFIXES_LIST


async def test_two_addresses_both_refuse(hosts) -> None:
    hosts("::1", "127.0.0.1")
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == (REFUSED_MESSAGE,)


async def test_resolution_is_read_again_at_each_call(registry: Registry, hosts) -> None:
    registry.play(1, reply(EMPTY_BLOCK))
    assert await quessel.fetch_routes(1) == []
    hosts()
    with pytest.raises(ConnectionError, match="^Failed to connect: "):
        await quessel.fetch_routes(1)


async def test_failure_never_awaited_is_reported_when_collected(registry: Registry) -> None:
    loop = asyncio.get_running_loop()
    reports: list[dict] = []
    loop.set_exception_handler(lambda _, context: reports.append(context))
    registry.play(3333, reply(NO_KEY), times=2)
    future = quessel.fetch_routes(3333)
    # The query runs although nobody awaits the future.
    await asyncio.wait([future])
    assert isinstance(future.exception(), ConnectionError)
    del future
    future = quessel.fetch_routes(3333)
    await asyncio.wait([future])
    del future

    # The hand-over thread lets go of the future only after it scheduled the outcome: the last
    # reference, and with it the report, may go a moment after the loop saw the outcome.
    def reported() -> bool:
        gc.collect()
        return bool(reports)

    await wait_until_async(reported, "the report of the failure never retrieved")
    assert [r["message"] for r in reports] == ["Future exception was never retrieved"]
    assert str(reports[0]["exception"]) == NO_KEY_MESSAGE

"""Queries through the real module against the scripted registry: results and failures."""

from __future__ import annotations

import asyncio
import gc
import importlib.util
import re
import socket
import time

import pytest

import quessel
from fixture_registry import Connection, Registry, Script, close_at_once, reply
from support import HANG_LIMIT

pytestmark = pytest.mark.asyncio

TWO_PREFIXES = b"A29\n192.0.2.0/24 198.51.100.0/24\nC\n"
# The first line holds at most 1024 bytes, its line feed included.
FIRST_LINE_LIMIT = 1024
FIRST_LINE_TOO_LONG = "first line of the reply exceeds 1024 bytes"


def background_module():
    spec = importlib.util.spec_from_file_location("quessel_background", quessel.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
    registry.script(reply(b"A0\n"))
    assert await quessel.fetch_routes(*args, **kwargs) == []
    registry.idle()
    [conn] = registry.connections
    assert bytes(conn.received) == query
    assert conn.closed_by_client.is_set()


def data_reply(text: str) -> bytes:
    """A registry's data reply: the byte count, the block, the closing line."""
    block = text.encode()
    return b"A%d\n" % len(block) + block + b"C\n"


SUCCESSES = [
    pytest.param([TWO_PREFIXES], ["192.0.2.0/24", "198.51.100.0/24"], id="two-prefixes"),
    pytest.param([b"A29\n", b"192.0.2.0/24 198.51", b".100.0/24\n", b"C\n"],
                 ["192.0.2.0/24", "198.51.100.0/24"], id="in-pieces"),
    pytest.param([b"A", b"2", b"9\n192.0.2.0/24 198.51.100.0/24\n"],
                 ["192.0.2.0/24", "198.51.100.0/24"], id="first-line-in-pieces"),
    pytest.param([b"A0\n"], [], id="empty"),
    pytest.param([b"A1\n\n"], [], id="only-white-space"),
    pytest.param([b"A 13 \r\n192.0.2.0/24\n"], ["192.0.2.0/24"], id="spaced-count-crlf"),
    pytest.param([b"9+13\n192.0.2.0/24\n"], ["192.0.2.0/24"], id="any-status-and-plus"),
    pytest.param([data_reply("\t192.0.2.0/24  198.51.100.0/24\r\n2001:db8::/32 \n")],
                 ["192.0.2.0/24", "198.51.100.0/24", "2001:db8::/32"], id="mixed-white-space"),
    pytest.param([data_reply("192.0.2.0/24\u00a0198.51.100.0/24\u3000\n")],
                 ["192.0.2.0/24", "198.51.100.0/24"], id="unicode-white-space"),
    pytest.param([data_reply("prefixé 192.0.2.0/24 ü\n")], ["prefixé", "192.0.2.0/24", "ü"],
                 id="non-ascii-pieces"),
    pytest.param([data_reply("192.0.2.0/24 192.0.2.0/24 192.0.2.0/24\n")],
                 ["192.0.2.0/24"] * 3, id="duplicates-kept"),
    pytest.param([data_reply("x y\n")], ["x", "y"], id="one-character-pieces"),
    pytest.param([b"A" + b"0" * (FIRST_LINE_LIMIT - 4) + b"29\n",
                  b"192.0.2.0/24 198.51.100.0/24\n"],
                 ["192.0.2.0/24", "198.51.100.0/24"], id="first-line-at-limit"),
]


@pytest.mark.parametrize(("pieces", "expected"), SUCCESSES)
async def test_success(registry: Registry, pieces: list[bytes], expected: list[str]) -> None:
    registry.script(reply(*pieces, pause=0.01))
    result = await quessel.fetch_routes(3333)
    assert type(result) is list
    assert all(type(prefix) is str for prefix in result)
    assert result == expected


async def test_large_reply(registry: Registry) -> None:
    prefixes = [f"10.{i // 256}.{i % 256}.0/24" for i in range(50_000)]
    block = ("\n".join(prefixes) + "\n").encode()
    registry.script(reply(b"A%d\n" % len(block), block, b"C\n"))
    assert await quessel.fetch_routes(1) == prefixes


async def test_each_call_gets_a_list_of_its_own(registry: Registry) -> None:
    registry.script(reply(b"A0\n"), reply(b"A0\n"))
    first = await quessel.fetch_routes(1)
    second = await quessel.fetch_routes(1)
    assert first == second == []
    assert first is not second


async def test_returns_a_future_of_the_running_loop(registry: Registry) -> None:
    registry.script(reply(TWO_PREFIXES))
    future = quessel.fetch_routes(3333)
    assert asyncio.isfuture(future)
    assert type(future) is asyncio.Future
    assert future.get_loop() is asyncio.get_running_loop()
    assert await future == ["192.0.2.0/24", "198.51.100.0/24"]


FETCH_FAILURES = [
    pytest.param([b"D\n"], "cannot parse integer from empty string", id="no-such-key"),
    pytest.param([b"C\n"], "cannot parse integer from empty string", id="c-line"),
    pytest.param([b"\n"], "cannot parse integer from empty string", id="only-lf"),
    pytest.param([b"F Unrecognized command\n"], "invalid digit found in string", id="f-line"),
    pytest.param([b"A-5\n"], "invalid digit found in string", id="minus-count"),
    pytest.param([b"A4294967296\n"], "number too large to fit in target type",
                 id="count-too-large"),
    pytest.param([b"A100\n192.0.2.0/24"], "early eof", id="eof-in-block"),
    pytest.param([b"A5"], "early eof", id="count-without-lf"),
    pytest.param([b"A\xff1\n"], "stream did not contain valid UTF-8", id="first-line-not-utf8"),
    pytest.param([b"A5\nabcd\xff"], "invalid utf-8 sequence of 1 bytes from index 4",
                 id="invalid-utf8-block"),
    pytest.param([b"A4\nab\xe2\x82"], "incomplete utf-8 byte sequence from index 2",
                 id="incomplete-utf8-block"),
    pytest.param([b"A" + b"0" * (FIRST_LINE_LIMIT - 3) + b"29\n"], FIRST_LINE_TOO_LONG,
                 id="first-line-past-limit"),
    pytest.param([b"A" + b"\xff" * FIRST_LINE_LIMIT], FIRST_LINE_TOO_LONG,
                 id="first-line-past-limit-not-utf8"),
]


@pytest.mark.parametrize(("pieces", "text"), FETCH_FAILURES)
async def test_fetch_failure(registry: Registry, pieces: list[bytes], text: str) -> None:
    registry.script(reply(*pieces, close=True))
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    message = f"Failed to fetch routes: {text}"
    assert type(raised.value) is ConnectionError
    assert raised.value.args == (message,)
    assert str(raised.value) == message
    assert raised.value.errno is None
    assert raised.value.__cause__ is None and raised.value.__context__ is None


# Far more than the client may ever take in: only there so that a client that never gives up
# cannot keep the registry sending.
ENDLESS_CAP = 16 << 20


def endless_first_line(start: bytes, unit: bytes, seen: dict) -> Script:
    """A script: `start`, then `unit` again and again with no line feed, until the client goes
    away; notes in `seen` how much went out and whether the client went away meanwhile."""

    def script(conn: Connection) -> None:
        conn.read_query()
        chunk = unit * (16384 // len(unit))
        conn.send(start)
        seen["sent"] = len(start)
        deadline = time.monotonic() + HANG_LIMIT
        while (not conn.closed_by_client.is_set() and seen["sent"] < ENDLESS_CAP
               and time.monotonic() < deadline):
            conn.send(chunk)
            seen["sent"] += len(chunk)
        seen["cut_off"] = conn.closed_by_client.is_set()

    return script


@pytest.mark.parametrize(
    ("start", "unit"),
    [(b"A1", b"0123456789"), (b"A", b"abcdefghijklmnopqrstuvwxyz"), (b"A", b" "),
     (b"A", b"\xff"), (b"F", "\u00e9".encode())],
    ids=["digits", "letters", "spaces", "not-utf8", "two-byte-characters"])
async def test_endless_first_line(registry: Registry, start: bytes, unit: bytes) -> None:
    seen: dict = {}
    registry.script(endless_first_line(start, unit, seen))
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert type(raised.value) is ConnectionError
    assert raised.value.args == (f"Failed to fetch routes: {FIRST_LINE_TOO_LONG}",)
    registry.idle()
    # The client closed the connection while the registry was still sending.
    assert seen["cut_off"]
    assert seen["sent"] < ENDLESS_CAP


async def test_connection_refused(hosts) -> None:
    # No registry listens.
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == ("Failed to connect: Connection refused (os error 111)",)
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
    registry.script(reply(TWO_PREFIXES))
    assert await quessel.fetch_routes(3333) == ["192.0.2.0/24", "198.51.100.0/24"]


async def test_two_addresses_both_refuse(hosts) -> None:
    hosts("::1", "127.0.0.1")
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == ("Failed to connect: Connection refused (os error 111)",)


async def test_resolution_is_read_again_at_each_call(registry: Registry, hosts) -> None:
    registry.script(reply(b"A0\n"))
    assert await quessel.fetch_routes(1) == []
    hosts()
    with pytest.raises(ConnectionError, match="^Failed to connect: "):
        await quessel.fetch_routes(1)


async def test_registry_closes_without_replying(registry: Registry, capfd) -> None:
    registry.script(close_at_once)
    with pytest.raises(Exception) as raised:
        await quessel.fetch_routes(64500)
    abort = background_module().BackgroundTaskAborted
    assert type(raised.value) is abort
    [message] = raised.value.args
    assert message.startswith("background task aborted: ")
    assert len(message) > len("background task aborted: ")
    assert not isinstance(raised.value, OSError)
    err = capfd.readouterr().err
    assert re.search(r"^quessel: background task for AS64500 aborted: .+$", err, re.MULTILINE)


async def test_block_larger_than_can_be_held_aborts(registry: Registry, capfd) -> None:
    registry.script(reply(b"A2147483648\n"))
    with pytest.raises(Exception) as raised:
        await quessel.fetch_routes(1)
    assert type(raised.value) is background_module().BackgroundTaskAborted
    assert "quessel: background task for AS1 aborted: " in capfd.readouterr().err


async def test_failure_never_awaited_is_reported_when_collected(registry: Registry) -> None:
    loop = asyncio.get_running_loop()
    reports: list[dict] = []
    loop.set_exception_handler(lambda _, context: reports.append(context))
    registry.script(reply(b"D\n"))
    future = quessel.fetch_routes(3333)
    # The query runs although nobody awaits the future.
    await asyncio.wait([future])
    assert isinstance(future.exception(), ConnectionError)
    del future
    registry.script(reply(b"D\n"))
    future = quessel.fetch_routes(3333)
    await asyncio.wait([future])
    del future
    gc.collect()
    assert [r["message"] for r in reports] == ["Future exception was never retrieved"]
    assert str(reports[0]["exception"]) == (
        "Failed to fetch routes: cannot parse integer from empty string")

"""Replies large enough to have their strings made while the rest still arrives: the list is
the one any reply gives, and every way such a call can end leaves nothing behind."""

from __future__ import annotations

import asyncio

import pytest

import quessel
from stand_in_registry import Registry, reply
from support import wait_until_async

pytestmark = pytest.mark.asyncio

# About 1.4 MB of block: over the size from which a reply is taken up as it arrives.
COUNT = 90_000
PIECES = 24
ASCII_SEPARATORS = (" ", "\t", "\r\n", "  ", "\n", "\x0b", "\x0c")


def many_prefixes(count: int = COUNT) -> list[str]:
    return [f"{10 + (k >> 16)}.{k >> 8 & 255}.{k & 255}.0/24" for k in range(count)]


def joined(prefixes: list[str], separators: tuple[str, ...] = ASCII_SEPARATORS,
           end: str = "\n") -> bytes:
    text = "".join(prefix + separators[i % len(separators)]
                   for i, prefix in enumerate(prefixes[:-1]))
    return (text + prefixes[-1] + end).encode()


def in_pieces(data: bytes, count: int = PIECES) -> list[bytes]:
    step = len(data) // count + 1
    return [data[start:start + step] for start in range(0, len(data), step)]


def data_reply(block: bytes, pieces: int = PIECES) -> list[bytes]:
    return in_pieces(b"A%d\n" % len(block) + block + b"C\n", pieces)


def late(prefixes: list[str]) -> int:
    """An index near the end, well after the first stretches were taken up."""
    return len(prefixes) * 9 // 10


def unicode_late() -> tuple[bytes, list[str]]:
    # Non-ASCII text after most of the block: what comes before it is taken up early, the
    # rest at the end; a no-break space and an ideographic space still separate.
    prefixes = many_prefixes()
    at = late(prefixes)
    text = joined(prefixes[:at]).decode() + "préfixe\u00a0192.0.2.0/24\u3000" + \
        joined(prefixes[at:]).decode()
    return text.encode(), prefixes[:at] + ["préfixe", "192.0.2.0/24"] + prefixes[at:]


def control_characters_kept() -> tuple[bytes, list[str]]:
    # Control characters that are not white space stay inside their prefix.
    prefixes = many_prefixes()
    prefixes[5] = "192.0.2.0/24\x1c"
    prefixes[late(prefixes)] = "\x00198.51.100.0/24"
    return joined(prefixes), prefixes


def no_final_separator() -> tuple[bytes, list[str]]:
    prefixes = many_prefixes()
    return joined(prefixes, end=""), prefixes


def ascii_only() -> tuple[bytes, list[str]]:
    prefixes = many_prefixes()
    return joined(prefixes), prefixes


def several_chunks_aside() -> tuple[bytes, list[str]]:
    # Strings made before the last byte wait aside in chunks of 262,144: this fills one and
    # starts another, each moved into the list and freed in turn.
    prefixes = many_prefixes(300_000)
    return joined(prefixes), prefixes


def white_space_runs() -> tuple[bytes, list[str]]:
    prefixes = many_prefixes()
    return b"\n \t" + joined(prefixes, (" \r\n\t ", "\n\n")) + b"   \n", prefixes


def white_space_stretch() -> tuple[bytes, list[str]]:
    # Stretches of over 64 KiB with no prefix in them: some of what is ready holds no piece.
    prefixes = many_prefixes()
    half = len(prefixes) // 2
    return (joined(prefixes[:half]) + b" " * 300_000 + joined(prefixes[half:]) +
            b"\n" * 200_000), prefixes


SUCCESSES = [
    pytest.param(ascii_only, PIECES, id="ascii-in-pieces"),
    pytest.param(white_space_stretch, 120, id="white-space-stretch"),
    pytest.param(ascii_only, 1, id="ascii-at-once"),
    pytest.param(several_chunks_aside, 96, id="several-chunks-aside"),
    pytest.param(no_final_separator, PIECES, id="no-final-separator"),
    pytest.param(white_space_runs, PIECES, id="white-space-runs"),
    pytest.param(unicode_late, PIECES, id="non-ascii-late"),
    pytest.param(control_characters_kept, PIECES, id="control-characters-kept"),
]


@pytest.mark.parametrize(("case", "pieces"), SUCCESSES)
async def test_large_reply_list(registry: Registry, capfd, case, pieces: int) -> None:
    block, expected = case()
    registry.play(3333, reply(*data_reply(block, pieces), pause=0.002))
    result = await quessel.fetch_routes(3333)
    assert type(result) is list
    assert all(type(prefix) is str for prefix in result)
    assert result == expected
    assert capfd.readouterr().err == ""


def invalid_late() -> tuple[bytes, str]:
    block = bytearray(joined(many_prefixes()))
    at = late(block)
    while block[at] not in b"0123456789":
        at += 1
    block[at] = 0xFF
    return bytes(block), f"invalid utf-8 sequence of 1 bytes from index {at}"


def incomplete_at_end() -> tuple[bytes, str]:
    block = joined(many_prefixes()) + b"\xe2\x82"
    return block, f"incomplete utf-8 byte sequence from index {len(block) - 2}"


def invalid_after_non_ascii() -> tuple[bytes, str]:
    # The index counts from the block's start though the check resumes where ASCII ends.
    block = joined(many_prefixes()) + "é ".encode() + b"x\xc0\xafy\n"
    return block, f"invalid utf-8 sequence of 1 bytes from index {len(block) - 4}"


@pytest.mark.parametrize("case", [invalid_late, incomplete_at_end, invalid_after_non_ascii],
                         ids=["invalid-late", "incomplete-at-end", "invalid-after-non-ascii"])
async def test_large_reply_not_utf8(registry: Registry, capfd, case) -> None:
    block, text = case()
    registry.play(3333, reply(*data_reply(block), pause=0.002, close=True))
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == (f"Failed to fetch routes: {text}",)
    assert capfd.readouterr().err == ""


async def test_large_reply_cut_short(registry: Registry, capfd) -> None:
    block = joined(many_prefixes())
    pieces = data_reply(block)
    registry.play(3333, reply(*pieces[:len(pieces) * 4 // 5], pause=0.002, close=True))
    with pytest.raises(ConnectionError) as raised:
        await quessel.fetch_routes(3333)
    assert raised.value.args == ("Failed to fetch routes: early eof",)
    assert capfd.readouterr().err == ""


async def test_cancel_while_a_large_reply_arrives(registry: Registry, capfd) -> None:
    reports: list[dict] = []
    asyncio.get_running_loop().set_exception_handler(lambda _, context: reports.append(context))
    pieces = data_reply(joined(many_prefixes()), 200)
    registry.play(3333, reply(*pieces, pause=0.005))
    future = quessel.fetch_routes(3333)
    await wait_until_async(lambda: registry.connections and
                           len(registry.connections[0].received) > 0, "the query")
    # Long enough for a good part of the block to arrive and be taken up.
    await asyncio.sleep(0.3)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    [conn] = registry.connections
    await wait_until_async(conn.closed_by_client.is_set, "the client to close its connection")
    await asyncio.sleep(0.05)  # whatever might still be scheduled runs now
    assert reports == []
    assert capfd.readouterr().err == ""


async def test_large_replies_at_once(registry: Registry) -> None:
    # Several large replies taken up at the same time, each into its own list.
    blocks = [joined(many_prefixes(COUNT - k * 1000)) for k in range(4)]
    for k, block in enumerate(blocks):
        registry.play(k, reply(*data_reply(block), pause=0.002))
    results = await asyncio.gather(*(quessel.fetch_routes(k) for k in range(4)))
    # Each call has its own AS, so each list is that AS's.
    assert [len(result) for result in results] == [COUNT - k * 1000 for k in range(4)]
    for result in results:
        assert result == many_prefixes(len(result))

"""A registry on 127.0.0.1:43 that misbehaves on purpose, run in a process of its own.

Each connection's behaviour follows from the AS in its query (`scenario_of`), so a test knows
what every call must end with (`expected_outcome`) without asking the server. It runs apart
from the tests' interpreter so that its sockets, threads and objects never mix with what the
tests count. Commands on its standard input: "stats" prints one line of JSON; end of input
stops it.

    python fault_registry.py
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import json
import os
import subprocess
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from support import HANG_LIMIT

GOOD = "good"
LARGE = "large"
NO_KEY = "no-key"                 # "D": the registry knows no such AS
CLOSE_BEFORE_REPLY = "close-before-reply"
CLOSE_IN_BLOCK = "close-in-block"
INVALID_UTF8 = "invalid-utf8"
TRICKLE = "trickle"
HANG = "hang"
# A block of over a megabyte, sent in pieces, so that its strings are made as it arrives. By
# the AS (huge_variant): whole, cut short, or with a byte that is not UTF-8 at its end.
HUGE = "huge"
# "A1", then digits with no line feed, until the client goes away.
ENDLESS_FIRST_LINE = "endless-first-line"

SCENARIOS = (GOOD, LARGE, NO_KEY, CLOSE_BEFORE_REPLY, CLOSE_IN_BLOCK, INVALID_UTF8, TRICKLE,
             HANG, HUGE, ENDLESS_FIRST_LINE)
HUGE_WHOLE, HUGE_CUT, HUGE_INVALID = range(3)

ABORT_PREFIX = "background task aborted: "
ABORT_TEXT = ABORT_PREFIX + "the registry closed the connection without replying"
LARGE_COUNT = 2500
TRICKLE_PIECES = 6
TRICKLE_PAUSE = 0.003
# The byte of the invalid block that is not UTF-8 (0xFF can start no sequence).
BAD_BYTE_OFFSET = 17
HUGE_COUNT = 80_000
HUGE_PIECES = 8
HUGE_PAUSE = 0.002
FIRST_LINE_TOO_LONG = "Failed to fetch routes: first line of the reply exceeds 1024 bytes"
# The endless line stops by itself only for a client that never gives up: far more than a
# client may take in, or after that long.
ENDLESS_CHUNK = b"0123456789" * 1600
ENDLESS_CAP = 16 << 20
ENDLESS_TIME_LIMIT = 10.0

# Separators the registry may put between prefixes; the client treats them all as one.
SEPARATORS = (" ", "\t", "\r\n", "  ", "\u00a0", "\n")


def scenario_of(asn: int) -> str:
    return SCENARIOS[asn % len(SCENARIOS)]


def asn_for(scenario: str, n: int) -> int:
    """The n-th AS (n >= 0) whose connections behave as `scenario`, spread over the range."""
    # A multiple of the scenario count below 2**31, so that the remainder picks the scenario.
    base = (n * 7919 + 1) % ((2**31 - 1) // len(SCENARIOS)) * len(SCENARIOS)
    return base + SCENARIOS.index(scenario)


def huge_variant(asn: int) -> int:
    return asn // len(SCENARIOS) % 3


def huge_asn(variant: int, n: int) -> int:
    """The n-th AS (n >= 0) of the HUGE scenario with that variant."""
    found = -1
    for k in range(3 * n + 3 + 64):
        asn = asn_for(HUGE, k)
        if huge_variant(asn) == variant:
            found += 1
            if found == n:
                return asn
    raise ValueError(n)


def prefixes_of(asn: int) -> list[str]:
    if scenario_of(asn) == HUGE:
        return list(_huge_prefixes(asn))
    return list(_prefixes_of(asn))


# Kept apart from the others and never dropped: the tests ask for a few huge ASes only, and
# memory they count must not change with the order of the calls.
@functools.cache
def _huge_prefixes(asn: int) -> tuple[str, ...]:
    first = asn % 200 + 1
    return tuple(f"{first + (k >> 16)}.{k >> 8 & 255}.{k & 255}.0/24" for k in range(HUGE_COUNT))


@functools.lru_cache(maxsize=1024)
def _prefixes_of(asn: int) -> tuple[str, ...]:
    if scenario_of(asn) == LARGE:
        first = asn % 223 + 1
        return tuple(f"{first}.{k >> 8 & 255}.{k & 255}.0/24" for k in range(LARGE_COUNT))
    count = asn % 4 + 1
    return tuple([f"10.{asn >> 16 & 255}.{asn >> 8 & 255}.{k}/32" for k in range(count - 1)] + [
        f"2001:db8:{asn >> 16:x}:{asn & 0xFFFF:x}::/64"])


def block_of(asn: int) -> bytes:
    prefixes = prefixes_of(asn)
    text = "".join(prefix + SEPARATORS[(asn + i) % len(SEPARATORS)]
                   for i, prefix in enumerate(prefixes))
    return text.encode()


@functools.cache
def huge_block(asn: int) -> bytes:
    """ASCII separators up to nine tenths of the block, then a no-break space: the start is
    taken up as it arrives, the rest at the end."""
    prefixes = prefixes_of(asn)
    ascii_separators = [separator for separator in SEPARATORS if separator.isascii()]
    late = len(prefixes) * 9 // 10
    text = "".join(prefix + ("\u00a0" if i == late else
                             ascii_separators[(asn + i) % len(ascii_separators)])
                   for i, prefix in enumerate(prefixes))
    block = text.encode()
    if huge_variant(asn) == HUGE_INVALID:
        block += b"\xff\n"
    return block


def invalid_block(asn: int) -> bytes:
    block = bytearray(b"192.0.2.0/24 198.51.100.0/24\n")
    block[BAD_BYTE_OFFSET] = 0xFF
    return bytes(block)


@dataclass(frozen=True)
class Outcome:
    """What a call must end with: a list, or an exception's type name and message."""

    prefixes: list[str] | None = None
    error: str | None = None
    message: str | None = None


def expected_outcome(asn: int) -> Outcome | None:
    """None for a hang: only a time limit or cancellation ends such a call."""
    scenario = scenario_of(asn)
    if scenario in (GOOD, LARGE, TRICKLE) or (scenario == HUGE and
                                               huge_variant(asn) == HUGE_WHOLE):
        return Outcome(prefixes=prefixes_of(asn))
    if scenario == HUGE and huge_variant(asn) == HUGE_CUT:
        return Outcome(error="ConnectionError", message="Failed to fetch routes: early eof")
    if scenario == HUGE:
        return Outcome(error="ConnectionError",
                       message="Failed to fetch routes: invalid utf-8 sequence of 1 bytes "
                               f"from index {len(huge_block(asn)) - 2}")
    if scenario == NO_KEY:
        return Outcome(error="ConnectionError",
                       message="Failed to fetch routes: cannot parse integer from empty string")
    if scenario == CLOSE_BEFORE_REPLY:
        return Outcome(error="BackgroundTaskAborted", message=ABORT_TEXT)
    if scenario == CLOSE_IN_BLOCK:
        return Outcome(error="ConnectionError", message="Failed to fetch routes: early eof")
    if scenario == INVALID_UTF8:
        return Outcome(error="ConnectionError",
                       message="Failed to fetch routes: invalid utf-8 sequence of 1 bytes "
                               f"from index {BAD_BYTE_OFFSET}")
    if scenario == ENDLESS_FIRST_LINE:
        return Outcome(error="ConnectionError", message=FIRST_LINE_TOO_LONG)
    return None


async def send_endless_first_line(writer: asyncio.StreamWriter) -> bool:
    """Sends "A1" and digits until the client goes away (True) or the line's own bounds end
    it (False)."""
    try:
        async with asyncio.timeout(ENDLESS_TIME_LIMIT):
            writer.write(b"A1")
            sent = 0
            while sent < ENDLESS_CAP:
                writer.write(ENDLESS_CHUNK)
                sent += len(ENDLESS_CHUNK)
                # Raises once the client has closed: writes after that would only be dropped.
                await writer.drain()
    except ConnectionError:
        return True
    except TimeoutError:
        return False
    return False


# The server.

class Server:
    def __init__(self) -> None:
        self.stats = {"connections": 0, "open": 0, "malformed": 0, "closed_before_query": 0,
                      "hangs_closed_by_client": 0, "endless_lines_cut_off": 0}
        for scenario in SCENARIOS:
            self.stats[scenario] = 0

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.stats["connections"] += 1
        self.stats["open"] += 1
        try:
            await self._script(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass  # a client that closes with our "C\n" unread resets: expected
        finally:
            self.stats["open"] -= 1
            writer.transport.abort()

    async def _script(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        query = await reader.readline()
        if not query:
            self.stats["closed_before_query"] += 1  # a call cancelled while it connected
            return
        try:
            if not query.startswith(b"!gAS") or not query.endswith(b"\n"):
                raise ValueError(query)
            asn = int(query[4:-1].decode("ascii"), 10)
        except ValueError:
            self.stats["malformed"] += 1
            return
        scenario = scenario_of(asn)
        self.stats[scenario] += 1
        if scenario == HANG:
            while await reader.read(65536):
                pass
            self.stats["hangs_closed_by_client"] += 1
            return
        if scenario == CLOSE_BEFORE_REPLY:
            return
        if scenario == ENDLESS_FIRST_LINE:
            cut_off = await send_endless_first_line(writer)
            self.stats["endless_lines_cut_off"] += cut_off
            return
        if scenario == NO_KEY:
            writer.write(b"D\n")
        elif scenario == CLOSE_IN_BLOCK:
            block = block_of(asn)
            writer.write(b"A%d\n" % len(block) + block[: len(block) // 2])
        elif scenario == INVALID_UTF8:
            block = invalid_block(asn)
            writer.write(b"A%d\n%s" % (len(block), block))
        elif scenario == HUGE:
            block = huge_block(asn)
            reply = b"A%d\n%sC\n" % (len(block), block)
            if huge_variant(asn) == HUGE_CUT:
                reply = reply[: len(reply) * 4 // 5]
            step = len(reply) // HUGE_PIECES + 1
            for start in range(0, len(reply), step):
                writer.write(reply[start:start + step])
                await writer.drain()
                await asyncio.sleep(HUGE_PAUSE)
        else:
            block = block_of(asn)
            reply = b"A%d\n%sC\n" % (len(block), block)
            if scenario == TRICKLE:
                step = len(reply) // TRICKLE_PIECES + 1
                for start in range(0, len(reply), step):
                    writer.write(reply[start:start + step])
                    await writer.drain()
                    await asyncio.sleep(TRICKLE_PAUSE)
            else:
                writer.write(reply)
        await writer.drain()

    async def commands(self) -> None:
        loop = asyncio.get_running_loop()
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            if line.strip() == "stats":
                print(json.dumps(self.stats), flush=True)


async def main() -> None:
    server = Server()
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 43, backlog=4096,
                                          reuse_address=True, limit=1 << 16)
    print("ready", flush=True)
    async with listener:
        await server.commands()


# The tests' side.

class FaultRegistry:
    """The server process, as the tests drive it."""

    def __init__(self) -> None:
        env = dict(os.environ)
        # The server needs no sanitizer and no debug checks: it only has to be quick.
        for name in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            env.pop(name, None)
        python = "/usr/bin/python3.14" if Path("/usr/bin/python3.14").exists() else sys.executable
        self.process = subprocess.Popen(
            [python, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=env, cwd=Path(__file__).parent)
        line = self.process.stdout.readline()
        if line != "ready\n":
            self.process.kill()
            raise RuntimeError(f"the fault registry did not start: {line!r}")

    def stats(self) -> dict[str, int]:
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(HANG_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self.process.stdout.close()


@contextlib.contextmanager
def fault_registry() -> Iterator[FaultRegistry]:
    server = FaultRegistry()
    try:
        yield server
    finally:
        server.stop()


if __name__ == "__main__":
    asyncio.run(main())

"""A registry on 127.0.0.1:43 that misbehaves on purpose, run in a process of its own.

Each connection's behaviour follows from the AS in its query (`scenario_of`), so a test knows
what every call must end with (`expected_outcome`) without asking the server. The scenarios are
those of tests/data/fault_scenarios.json, which the C++ stress program plays too. It runs apart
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

SCENARIO_PATH = Path(__file__).resolve().parents[1] / "data" / "fault_scenarios.json"
with SCENARIO_PATH.open(encoding="utf-8") as _file:
    _TABLE = json.load(_file)
# Each scenario as the shared file defines it (its "about" says what every field means).
SCENARIO = {scenario["name"]: scenario for scenario in _TABLE["scenarios"]}
SCENARIOS = tuple(SCENARIO)
SEPARATORS = tuple(_TABLE["separators"])

GOOD = "good"
LARGE = "large"
NO_KEY = "no-key"                 # "D": the registry knows no such AS
CLOSE_BEFORE_REPLY = "close-before-reply"
CLOSE_IN_BLOCK = "close-in-block"
INVALID_UTF8 = "invalid-utf8"
TRICKLE = "trickle"
HANG = "hang"
# Blocks of over a megabyte, sent in pieces, so that their strings are made as they arrive:
# whole, cut short, or with a byte that is not UTF-8 near the end.
HUGE = "huge"
HUGE_CUT = "huge-cut"
HUGE_INVALID = "huge-invalid"
HUGE_SCENARIOS = (HUGE, HUGE_CUT, HUGE_INVALID)
# A first line that never ends, until the client goes away.
ENDLESS_FIRST_LINE = "endless-first-line"
assert {GOOD, LARGE, NO_KEY, CLOSE_BEFORE_REPLY, CLOSE_IN_BLOCK, INVALID_UTF8, TRICKLE, HANG,
        *HUGE_SCENARIOS, ENDLESS_FIRST_LINE} <= set(SCENARIOS), SCENARIOS

ABORT_PREFIX = "background task aborted: "
ABORT_TEXT = ABORT_PREFIX + SCENARIO[CLOSE_BEFORE_REPLY]["abort"]
FETCH_PREFIX = "Failed to fetch routes: "


def scenario_of(asn: int) -> str:
    return SCENARIOS[asn % len(SCENARIOS)]


def asn_for(scenario: str, n: int) -> int:
    """The n-th AS (n >= 0) whose connections behave as `scenario`, spread over the range."""
    # A multiple of the scenario count below 2**31, so that the remainder picks the scenario.
    base = (n * 7919 + 1) % ((2**31 - 1) // len(SCENARIOS)) * len(SCENARIOS)
    return base + SCENARIOS.index(scenario)


def prefix(asn: int, k: int) -> str:
    return f"{asn % 200 + 1 + (k >> 16)}.{k >> 8 & 255}.{k & 255}.0/24"


def prefixes_of(asn: int) -> list[str]:
    return list(_prefixes_of(asn))


# Those of huge blocks are kept apart and never dropped: the tests ask for a few huge ASes only,
# and memory they count must not change with the order of the calls.
@functools.cache
def _huge_prefixes(asn: int) -> tuple[str, ...]:
    return tuple(prefix(asn, k) for k in range(SCENARIO[scenario_of(asn)]["prefixes"]))


@functools.lru_cache(maxsize=1024)
def _small_prefixes(asn: int) -> tuple[str, ...]:
    return tuple(prefix(asn, k) for k in range(SCENARIO[scenario_of(asn)].get("prefixes", 0)))


def _prefixes_of(asn: int) -> tuple[str, ...]:
    if scenario_of(asn) in HUGE_SCENARIOS:
        return _huge_prefixes(asn)
    return _small_prefixes(asn)


def bad_byte_offset(asn: int) -> int | None:
    """Where the block of `asn` has its byte that is not UTF-8, if it has one."""
    at = SCENARIO[scenario_of(asn)].get("bad_byte_at")
    if at is None or at >= 0:
        return at
    return len(block_of(asn)) + at


def _text_of(asn: int) -> bytes:
    scenario = SCENARIO[scenario_of(asn)]
    prefixes = _prefixes_of(asn)
    late = scenario.get("late_no_break_space")
    if late is None:
        separators = SEPARATORS
        late_index = -1
    else:
        separators = tuple(separator for separator in SEPARATORS if separator.isascii())
        late_index = int(len(prefixes) * late)
    return "".join(prefix + ("\u00a0" if k == late_index else
                             separators[(asn + k) % len(separators)])
                   for k, prefix in enumerate(prefixes)).encode()


def block_of(asn: int) -> bytes:
    if scenario_of(asn) in HUGE_SCENARIOS:
        return _huge_block(asn)
    return _block_of(asn)


def _block_of(asn: int) -> bytes:
    block = bytearray(_text_of(asn))
    if (at := SCENARIO[scenario_of(asn)].get("bad_byte_at")) is not None:
        block[at] = 0xFF
    return bytes(block)


@functools.cache
def _huge_block(asn: int) -> bytes:
    return _block_of(asn)


def reply_of(asn: int) -> bytes:
    """What the server sends for `asn` (before it closes), in the scenario's pieces."""
    scenario = SCENARIO[scenario_of(asn)]
    if "reply" in scenario:
        return scenario["reply"].encode()
    block = block_of(asn)
    line = b"A%d\n" % len(block)
    if (fraction := scenario.get("send_block_fraction")) is not None:
        return line + block[:int(len(block) * fraction)]
    reply = line + block + b"C\n"
    if (fraction := scenario.get("send_reply_fraction")) is not None:
        return reply[:int(len(reply) * fraction)]
    return reply


@dataclass(frozen=True)
class Outcome:
    """What a call must end with: a list, or an exception's type name and message."""

    prefixes: list[str] | None = None
    error: str | None = None
    message: str | None = None


def expected_outcome(asn: int) -> Outcome | None:
    """None for a hang: only a time limit or cancellation ends such a call."""
    scenario = SCENARIO[scenario_of(asn)]
    if scenario.get("hang"):
        return None
    if "error" in scenario:
        text = scenario["error"].replace("{bad_byte_at}", str(bad_byte_offset(asn)))
        return Outcome(error="ConnectionError", message=FETCH_PREFIX + text)
    if "abort" in scenario:
        return Outcome(error="BackgroundTaskAborted", message=ABORT_PREFIX + scenario["abort"])
    return Outcome(prefixes=prefixes_of(asn))


async def send_endless_first_line(writer: asyncio.StreamWriter, endless: dict) -> bool:
    """Sends the scenario's endless line until the client goes away (True) or the line's own
    bounds end it (False)."""
    chunk = endless["unit"].encode() * (16384 // len(endless["unit"].encode()))
    try:
        async with asyncio.timeout(endless["at_most_seconds"]):
            writer.write(endless["start"].encode())
            sent = 0
            while sent < endless["at_most_bytes"]:
                writer.write(chunk)
                sent += len(chunk)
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
        if SCENARIO[scenario].get("hang"):
            while await reader.read(65536):
                pass
            self.stats["hangs_closed_by_client"] += 1
            return
        if endless := SCENARIO[scenario].get("endless_line"):
            # Awaited first: the count must not be read before other connections change it.
            cut_off = await send_endless_first_line(writer, endless)
            self.stats["endless_lines_cut_off"] += cut_off
            return
        reply = reply_of(asn)
        pieces = SCENARIO[scenario].get("pieces", 1)
        pause = SCENARIO[scenario].get("pause_ms", 0) / 1000
        step = len(reply) // pieces + 1
        for start in range(0, len(reply), step):
            if start:
                await asyncio.sleep(pause)
            writer.write(reply[start:start + step])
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

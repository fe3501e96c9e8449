"""The shared table of registry replies (tests/data/reply_cases.json), as the Python tests and
the fuzzer's corpus generator read it. The C++ tests read the same file (reply_cases.hpp)."""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

TABLE_PATH = Path(__file__).resolve().parents[1] / "data" / "reply_cases.json"


def bytes_of(value: str | list) -> bytes:
    """Bytes in the table: a string sent as UTF-8, or a list of strings, {"hex": ...} and
    {"repeat": bytes, "length": n} parts (those bytes again and again, cut at n)."""
    if isinstance(value, str):
        return value.encode()
    return b"".join(_part(part) for part in value)


def _part(part: str | dict) -> bytes:
    if isinstance(part, str):
        return part.encode()
    if "repeat" in part:
        unit = bytes_of(part["repeat"])
        return (unit * (part["length"] // len(unit) + 1))[:part["length"]]
    return bytes.fromhex(part["hex"])


@dataclass(frozen=True)
class Exchange:
    """A whole reply as a server sends it, and what the call must end with: `prefixes`, or
    `error` (the client's text, behind "Failed to fetch routes: "), or `abort` (the text of the
    task's abort)."""

    name: str
    segments: tuple[bytes, ...]
    pause: float = 0.0  # seconds between two segments
    end: str = "wait"   # "wait" for the client's close, "close" or "reset"
    prefixes: tuple[str, ...] | None = None
    error: str | None = None
    abort: str | None = None

    @property
    def stream(self) -> bytes:
        return b"".join(self.segments)


def _outcome(case: dict) -> dict:
    if "error" in case:
        return {"error": case["error"]}
    if "abort" in case:
        return {"abort": case["abort"]}
    return {"prefixes": tuple(case.get("pieces", ()))}


def load() -> dict:
    with TABLE_PATH.open(encoding="utf-8") as file:
        return json.load(file)


@dataclass(frozen=True)
class Endless:
    """A server that sends `start`, then `unit` again and again, with no line feed."""

    name: str
    start: bytes
    unit: bytes
    error: str


def endless_first_lines(table: dict | None = None) -> list[Endless]:
    table = table or load()
    return [Endless(case["name"], bytes_of(case["start"]), bytes_of(case["unit"]), case["error"])
            for case in table["endless_first_lines"]]


def exchanges(table: dict | None = None) -> list[Exchange]:
    """Every case of the table as a whole reply: each reply and each long first line; each
    block behind its first line and followed by the closing line; each first line whose outcome
    it decides alone (a failure, sent alone; a count below 1000, with that many bytes of block
    and the closing line). A line without LF that announces a count is not among them: its
    block would be read as the line."""
    table = table or load()
    found = []
    for case in table["replies"] + table["long_first_lines"]:
        segments = [bytes_of(segment) for segment in case["segments"]]
        if size := case.get("piece_size"):
            stream = b"".join(segments)
            segments = [stream[at:at + size] for at in range(0, len(stream), size)]
        found.append(Exchange(case["name"], tuple(segments), case.get("pause_ms", 10) / 1000,
                              case.get("end", "wait"), **_outcome(case)))
    for case in table["blocks"]:
        block = bytes_of(case["block"])
        found.append(Exchange("block_" + case["name"], (b"A%d\n" % len(block) + block + b"C\n",),
                              **_outcome(case)))
    for case in table["first_lines"]:
        line = bytes_of(case["line"])
        whole_line = line.endswith(b"\n")
        outcome = _outcome(case)
        if "count" in case:
            if not whole_line or case["count"] >= 1000:
                continue
            block = b"x" * case["count"]
            line += block + b"C\n"
            outcome = {"prefixes": (block.decode(),) if block else ()}
        found.append(Exchange("line_" + case["name"], (line,),
                              end="wait" if whole_line else "close", **outcome))
    return found

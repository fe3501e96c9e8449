"""A registry that misbehaves on purpose: the stand-in registry playing, for each AS, the
scenario that the AS picks (`scenario_of`, `script_of`), so that a test knows what every call
must end with (`expected_outcome`) without asking the server. The scenarios are those of
tests/data/fault_scenarios.json, which the C++ stress program plays too.
"""

from __future__ import annotations

import functools
import json
from dataclasses import dataclass
from pathlib import Path

from stand_in_registry import Close, Endless, Hang, Script, Send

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


def script_of(asn: int) -> Script:
    """What the stand-in registry plays for `asn`: its scenario's reply in the scenario's
    pieces, then a close; a hang; or an endless first line."""
    name = scenario_of(asn)
    scenario = SCENARIO[name]
    if scenario.get("hang"):
        return Script(Hang(), name=name)
    if endless := scenario.get("endless_line"):
        return Script(Endless(endless["start"].encode(), endless["unit"].encode(),
                              endless["at_most_bytes"], endless["at_most_seconds"]), name=name)
    reply = reply_of(asn)
    step = len(reply) // scenario.get("pieces", 1) + 1
    pieces = [reply[start:start + step] for start in range(0, len(reply), step)]
    return Script(Send(*pieces, pause=scenario.get("pause_ms", 0) / 1000), Close(), name=name)

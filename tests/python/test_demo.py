"""The demo's pieces: the sample registry answers as a registry does, and the example prints
what the module fetched from it."""

from __future__ import annotations

import importlib.util
import ipaddress
import pathlib
import socket
import sys

import pytest

from conftest import NO_KEY, NO_KEY_MESSAGE
from stand_in_registry import HOSTS_PATH
from support import HANG_LIMIT, run_child

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _sample_routes() -> dict[int, list[str]]:
    path = ROOT / "tools/sample_registry.py"
    spec = importlib.util.spec_from_file_location("sample_registry", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.SAMPLE_ROUTES


SAMPLE_ROUTES = _sample_routes()


def _query(query: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", 43), timeout=HANG_LIMIT) as conn:
        conn.sendall(query)
        received = b""
        while chunk := conn.recv(4096):
            received += chunk
    return received


def _is_ipv4_prefix(text: str) -> bool:
    try:
        return isinstance(ipaddress.ip_network(text), ipaddress.IPv4Network)
    except ValueError:
        return False


def test_example_against_the_sample_registry(sample_registry) -> None:
    assert HOSTS_PATH is not None
    result = run_child([sys.executable, str(ROOT / "examples/fetch.py"), "64497", "64500"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "AS64497: 2 prefixes\n"
        "    203.0.113.0/24\n"
        "    198.51.100.0/25\n"
        f"AS64500: ConnectionError: {NO_KEY_MESSAGE}\n"
    )


def test_the_demo_prints_ipv4_prefixes_only(sample_registry) -> None:
    # What `make demo` runs: a real IRRd answers "!g" with the prefixes of route objects, IPv4
    # only, and the demo must not show users anything else.
    result = run_child([sys.executable, str(ROOT / "examples/fetch.py")])
    assert result.returncode == 0, result.stderr
    shown = [line.strip() for line in result.stdout.splitlines() if line.startswith("    ")]
    assert len(shown) >= 5, result.stdout
    assert [p for p in shown if not _is_ipv4_prefix(p)] == [], result.stdout


@pytest.mark.parametrize("asn", sorted(SAMPLE_ROUTES), ids=lambda asn: f"AS{asn}")
def test_sample_registry_answers_g_with_ipv4_prefixes_only(sample_registry, asn: int) -> None:
    received = _query(b"!gAS%d\n" % asn)
    first, _, rest = received.partition(b"\n")
    assert first.startswith(b"A"), received
    block = rest[: int(first[1:])]
    assert rest[len(block):] == b"C\n", received
    pieces = block.decode().split()
    assert pieces == SAMPLE_ROUTES[asn]
    assert [p for p in pieces if not _is_ipv4_prefix(p)] == []


@pytest.mark.parametrize(
    ("query", "answer"),
    [
        (b"!gAS64499\n", b"A15\n192.0.2.128/26\nC\n"),
        (b"!gas64499\n", b"A15\n192.0.2.128/26\nC\n"),
        (b"!gAS1\n", NO_KEY),
        (b"!gAS64511\n", b""),
        (b"!!\n", b"F Unrecognized command\n"),
    ],
    ids=["known", "lower-case", "unknown", "closes", "other-command"],
)
def test_sample_registry_answers(sample_registry, query: bytes, answer: bytes) -> None:
    assert _query(query) == answer

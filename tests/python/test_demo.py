"""The demo's pieces: the sample registry answers as a registry does, and the example prints
what the module fetched from it."""

from __future__ import annotations

import pathlib
import socket
import sys

import pytest

from conftest import NO_KEY, NO_KEY_MESSAGE
from stand_in_registry import HOSTS_PATH
from support import HANG_LIMIT, run_child

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_example_against_the_sample_registry(sample_registry) -> None:
    assert HOSTS_PATH is not None
    result = run_child([sys.executable, str(ROOT / "examples/fetch.py"), "64497", "64500"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "AS64497: 2 prefixes\n"
        "    203.0.113.0/24\n"
        "    2001:db8:1000::/36\n"
        f"AS64500: ConnectionError: {NO_KEY_MESSAGE}\n"
    )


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
    with socket.create_connection(("127.0.0.1", 43), timeout=HANG_LIMIT) as conn:
        conn.sendall(query)
        received = b""
        while chunk := conn.recv(4096):
            received += chunk
    assert received == answer

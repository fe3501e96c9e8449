"""A name server of the tests' own, on 127.0.0.1:53 (UDP) inside the test namespace of
tools/netns-run, that answers at once until it is told to turn slow, and from then on keeps
every lookup hanging until the test releases it.

`resolving_through(server)` points the namespace's resolver at it for a while: the hosts
database becomes "dns" only and resolv.conf names 127.0.0.1, by rewriting the namespace's own
copies of nsswitch.conf and resolv.conf (bound over /etc by tools/netns-run) in place; the
resolver rereads both when they change.

A lookup (one getaddrinfo) sends its A and AAAA questions from a socket of its own, so the
hanging lookups are counted as the distinct source ports of the questions held back.
"""

from __future__ import annotations

import asyncio
import contextlib
import pathlib
import socket
import struct
import threading
import time
from collections.abc import Callable, Iterator

from stand_in_registry import HOSTS_PATH
from support import HANG_LIMIT

TYPE_A = 1
RCODE_NXDOMAIN = 3
# Room for every question of hundreds of lookups at once (each datagram costs a kernel buffer
# of about 1 KiB): a dropped question would leave its lookup waiting for the resolver's timeout.
RECEIVE_BUFFER = 8 << 20
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
# The resolver's wait for an answer: its longest (glibc caps it at 30 s), longer than any hang
# bound of the tests, so that a held-back lookup ends only when the server answers it.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"


def answer(query: bytes, rcode: int = 0, address: str | None = None) -> bytes | None:
    """The reply to `query`: its question, with `address` as the answer of an A question
    (other types get none) and `rcode`. None for a datagram that is not a question."""
    if len(query) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5  # the root label, type and class
    if end > len(query):
        return None
    (qtype,) = struct.unpack("!H", query[end - 4:end - 2])
    records = []
    if rcode == 0 and address is not None and qtype == TYPE_A:
        # The question's name (a pointer to offset 12), A, IN, a TTL of 0, four bytes.
        records.append(struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + socket.inet_aton(address))
    # A response, recursion desired as asked and available.
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
    return header + query[12:end] + b"".join(records)


class SlowNameServer:
    """Answers every question at once with `address` until turn_slow(); then holds every
    question back until release(), which answers them, and all later ones at once, with "no
    such name". Records the order of what it answered in `events`, a list the test may add
    its own events to."""

    def __init__(self, address: str = "127.0.0.1") -> None:
        self.address = address
        self.events: list[str] = []
        self._lock = threading.Lock()
        self._slow = False
        self._released = False
        self._held: list[tuple[bytes, tuple[str, int]]] = []
        self._held_ports: set[int] = set()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
        except OSError:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self._sock.bind(("127.0.0.1", 53))
        self._sock.settimeout(0.05)  # how often the thread looks whether it should stop
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, name="slow name server", daemon=True)
        self._thread.start()

    def turn_slow(self) -> None:
        with self._lock:
            self._slow = True

    def hanging_lookups(self) -> int:
        with self._lock:
            return len(self._held_ports)

    def release(self) -> None:
        with self._lock:
            self._released = True
            held, self._held = self._held, []
            if held:
                self.events.append("a hanging lookup answered")
        for query, peer in held:
            self._send(answer(query, RCODE_NXDOMAIN), peer)

    def close(self) -> None:
        self.release()
        self._stopping = True
        self._thread.join(HANG_LIMIT)
        self._sock.close()

    def _send(self, data: bytes | None, peer: tuple[str, int]) -> None:
        if data is not None:
            with contextlib.suppress(OSError):  # the lookup gave up meanwhile
                self._sock.sendto(data, peer)

    def _serve(self) -> None:
        while not self._stopping:
            try:
                query, peer = self._sock.recvfrom(4096)
            except TimeoutError:
                continue
            except OSError:
                return
            with self._lock:
                if self._released:
                    reply = answer(query, RCODE_NXDOMAIN)
                elif self._slow:
                    self._held.append((query, peer))
                    self._held_ports.add(peer[1])
                    continue
                else:
                    reply = answer(query, address=self.address)
            self._send(reply, peer)


async def settled(count: Callable[[], int], least: int, quiet: float = 0.2) -> None:
    """Waits (bounded, the loop running) until `count()` has reached `least` and then stayed
    the same for `quiet` seconds: the lookups started meanwhile have all reached the server."""
    deadline = time.monotonic() + HANG_LIMIT
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = count()
        if now != last:
            last, since = now, time.monotonic()
        elif now >= least and time.monotonic() - since >= quiet:
            return
        await asyncio.sleep(0.01)
    raise TimeoutError(f"lookups never settled: {last} seen, {least} wanted")


@contextlib.contextmanager
def resolving_through(server: SlowNameServer) -> Iterator[SlowNameServer]:
    """The namespace's resolver asks `server` for every name while the block runs."""
    if HOSTS_PATH is None:
        raise RuntimeError(
            "network tests run inside tools/netns-run (QUESSEL_TEST_HOSTS is not set)")
    etc = pathlib.Path(HOSTS_PATH).parent
    saved = {name: (etc / name).read_text() for name in ("nsswitch.conf", "resolv.conf")}
    try:
        (etc / "resolv.conf").write_text(RESOLV_CONF)
        (etc / "nsswitch.conf").write_text("hosts: dns\n")
        yield server
    finally:
        for name, text in saved.items():
            (etc / name).write_text(text)

"""A scripted fixture registry on 127.0.0.1:43, and the hosts file that points at it.

Network tests run inside the private network namespace of tools/netns-run: loopback only, and
a hosts file of its own (path in QUESSEL_TEST_HOSTS) that the resolver rereads at each lookup,
so a test changes where whois.radb.net points by rewriting it in place.
"""

from __future__ import annotations

import collections
import os
import socket
import struct
import threading
import time
from collections.abc import Callable

from support import HANG_LIMIT

REGISTRY_HOST = "whois.radb.net"
HOSTS_PATH = os.environ.get("QUESSEL_TEST_HOSTS")


class Connection:
    """One accepted connection: what its script does, and what the registry recorded."""

    def __init__(self, sock: socket.socket, index: int) -> None:
        self.sock = sock
        self.index = index
        self.received = bytearray()
        self.closed_by_client = threading.Event()
        self.closed_by_client_at: float | None = None
        self.closed_by_server = False

    def _receive(self, timeout: float | None) -> bool:
        """Receives once; False when the client closed (or reset) the connection."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except TimeoutError:
            return True
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self._client_closed()
            return False
        self.received += data
        return True

    def _client_closed(self) -> None:
        if not self.closed_by_client.is_set():
            self.closed_by_client_at = time.monotonic()
            self.closed_by_client.set()

    def read_query(self) -> bytes:
        """Reads until the first LF (or the client's close) and returns what arrived."""
        deadline = time.monotonic() + HANG_LIMIT
        while b"\n" not in self.received and not self.closed_by_client.is_set():
            if time.monotonic() > deadline:
                raise TimeoutError("no query arrived")
            self._receive(0.5)
        return bytes(self.received)

    def send(self, *pieces: bytes, pause: float = 0.0) -> None:
        """Sends each piece with its own send call, pausing between them."""
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            try:
                self.sock.sendall(piece)
            except (ConnectionResetError, BrokenPipeError):
                self._client_closed()
                return

    def wait(self, event: threading.Event) -> None:
        """Waits (bounded) for the test to release this connection."""
        if not event.wait(HANG_LIMIT):
            raise TimeoutError("the test never released the connection")

    def close(self) -> None:
        if not self.closed_by_server:
            self.closed_by_server = True
            self.sock.close()

    def reset(self) -> None:
        """Aborts the connection: the client sees a reset (RST), not an end of stream."""
        if not self.closed_by_server:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def hang(self) -> None:
        """Sends nothing more and waits for the client to close."""
        deadline = time.monotonic() + HANG_LIMIT
        while self._receive(0.5):
            if time.monotonic() > deadline:
                raise TimeoutError("the client never closed")

    def finish(self) -> None:
        """After the script: note when the client closes, then close our end."""
        if not self.closed_by_server:
            deadline = time.monotonic() + HANG_LIMIT
            while not self.closed_by_client.is_set() and time.monotonic() < deadline:
                self._receive(0.5)
        self.close()


Script = Callable[[Connection], None]


# Before a reset, so that the client has taken what was sent.
RESET_PAUSE = 0.02


def reply(*pieces: bytes, pause: float = 0.0, close: bool = False, reset: bool = False
          ) -> Script:
    """A script: read the query, send the pieces, then close at once (`close`), reset after a
    short pause (`reset`), or wait for the client to close first."""

    def script(conn: Connection) -> None:
        conn.read_query()
        conn.send(*pieces, pause=pause)
        if reset:
            time.sleep(RESET_PAUSE)
            conn.reset()
        elif close:
            conn.close()

    return script


def hang(conn: Connection) -> None:
    conn.read_query()
    conn.hang()


class Registry:
    """A registry that answers each connection with the next script, in order.

    `default` answers connections beyond the scripted ones (none: such a connection fails the
    test at teardown). Each connection runs on a thread of its own.
    """

    def __init__(self) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 43))
        self._listener.listen(4096)
        self._listener.settimeout(0.05)
        self._scripts: collections.deque[Script] = collections.deque()
        self.default: Script | None = None
        self.connections: list[Connection] = []
        self.errors: list[BaseException] = []
        self._lock = threading.Lock()
        self._threads: list[threading.Thread] = []
        self._stopping = threading.Event()
        self._acceptor = threading.Thread(target=self._accept, name="registry", daemon=True)
        self._acceptor.start()

    def script(self, *scripts: Script) -> None:
        self._scripts.extend(scripts)

    @property
    def pending_scripts(self) -> int:
        return len(self._scripts)

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            with self._lock:
                conn = Connection(sock, len(self.connections))
                self.connections.append(conn)
                script = self._scripts.popleft() if self._scripts else self.default
                thread = threading.Thread(target=self._run, args=(conn, script), daemon=True)
                self._threads.append(thread)
            thread.start()

    def _run(self, conn: Connection, script: Script | None) -> None:
        try:
            if script is None:
                raise AssertionError(f"connection {conn.index} was not expected")
            script(conn)
            conn.finish()
        except BaseException as error:  # reported at teardown
            self.errors.append(error)
            conn.close()

    def idle(self) -> None:
        """Waits until every connection's script has ended."""
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(HANG_LIMIT)
            assert not thread.is_alive(), "a connection script is still running"

    def stop(self) -> None:
        self._stopping.set()
        self._acceptor.join(HANG_LIMIT)
        self._listener.close()
        self.idle()


def set_hosts(*addresses: str) -> None:
    """Points whois.radb.net at `addresses`, in this order (none: the name does not resolve)."""
    lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost"]
    lines += [f"{address}\t{REGISTRY_HOST}" for address in addresses]
    # Rewritten in place: the file is bound over /etc/hosts.
    with open(HOSTS_PATH, "w") as hosts:
        hosts.write("\n".join(lines) + "\n")


# Until every module has moved to the stand-in registry (stand_in_registry.py): a module that
# still uses this one imports this fixture, which stands in for conftest.py's there.
import pytest  # noqa: E402


@pytest.fixture
def registry(hosts):
    server = Registry()
    yield server
    server.stop()
    assert not server.errors, f"registry scripts failed: {server.errors!r}"
    assert not server.pending_scripts, f"{server.pending_scripts} scripted connections never came"

"""The stand-in registry of the Python tests, on 127.0.0.1:43, and the hosts file that points
whois.radb.net at it.

Each connection is answered by the script of the AS its query names: steps (send, pause, wait
for the test, signal it, close, reset, hang, an endless first line) played once the query has
arrived. A test gives the script of an AS (`Registry.play`), or one for every other AS
(`Registry.default`: a script, or a function from AS to script).

The server runs on an asyncio loop of its own: on a thread of the tests' process (the
`registry` fixture), or as the main loop of a process of its own (`RegistryProcess`) for tests
that count what their own process holds. As a process,

    python stand_in_registry.py MODULE:FUNCTION

answers every AS with FUNCTION(asn); on its standard input, "stats" prints its counts as one
line of JSON, and the end of input stops it.

Network tests run inside the private network namespace of tools/netns-run: loopback only, and
a hosts file of its own (path in QUESSEL_TEST_HOSTS) that the resolver rereads at each lookup,
so a test changes where whois.radb.net points by rewriting it in place.
"""

from __future__ import annotations

import asyncio
import collections
import importlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Protocol

from support import HANG_LIMIT

REGISTRY_HOST = "whois.radb.net"
HOSTS_PATH = os.environ.get("QUESSEL_TEST_HOSTS")
QUERY = re.compile(rb"!gAS(-?[0-9]+)\n")
# Before a reset, so that the client has taken what was sent.
RESET_PAUSE = 0.02
# How often a script looks whether the test has released it.
POLL = 0.001


class ClientGone(ConnectionError):
    """The client closed (or reset) the connection while the script still had things to do."""


class Connection:
    """One accepted connection: what the client sent and when it went away, what its script
    sent. Written on the registry's loop, read by the test from any thread."""

    def __init__(self, index: int, count: Callable[..., None]) -> None:
        self.index = index
        self.asn: int | None = None
        self.received = bytearray()
        self.closed_by_client = threading.Event()
        self.closed_by_server = False
        self.sent = 0
        # For an endless first line: whether the client went away while it was being sent.
        self.cut_off: bool | None = None
        self.done = threading.Event()  # the script has ended and the socket is closed
        self.count = count

    async def open(self, sock: socket.socket) -> None:
        """Takes over the accepted socket, and records what arrives from then on."""
        self._reader, self._writer = await asyncio.open_connection(sock=sock)
        # A drain waits until the kernel has taken every byte: a piece is sent before a pause.
        self._writer.transport.set_write_buffer_limits(high=0)
        self._arrived = asyncio.Event()  # something arrived, or the client went away
        self._reading = asyncio.create_task(self._read())

    async def _read(self) -> None:
        try:
            while data := await self._reader.read(65536):
                self.received += data
                self._arrived.set()
        except ConnectionError:
            pass  # a client that closes with our "C\n" unread resets: expected
        self.client_closed()

    def client_closed(self) -> None:
        if not self.closed_by_server:
            self.closed_by_client.set()
        self._arrived.set()

    async def _until(self, condition: Callable[[], bool], limit: float) -> bool:
        """Waits until `condition()`, for at most `limit` seconds; says whether it came."""
        try:
            async with asyncio.timeout(limit):
                while not condition():
                    self._arrived.clear()
                    await self._arrived.wait()
        except TimeoutError:
            return False
        return True

    async def read_query(self) -> bytes:
        """The first line (or what came before the client closed)."""
        if not await self._until(lambda: b"\n" in self.received
                                 or self.closed_by_client.is_set(), HANG_LIMIT):
            raise TimeoutError("no query arrived")
        end = self.received.find(b"\n") + 1
        return bytes(self.received[:end] if end else self.received)

    async def until_client_closes(self) -> bool:
        return await self._until(self.closed_by_client.is_set, HANG_LIMIT)

    async def send(self, data: bytes) -> None:
        if self.closed_by_client.is_set():
            raise ClientGone
        self._writer.write(data)
        await self._writer.drain()
        self.sent += len(data)

    async def close(self, reset: bool = False) -> None:
        """Closes our end (after what was sent, or at once with a reset); what the client does
        afterwards is no longer recorded."""
        if self.closed_by_server:
            return
        self.closed_by_server = True
        self._reading.cancel()
        if reset:
            sock = self._writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self._writer.transport.abort()
        else:
            self._writer.close()
        # The socket itself is closed once the loop has seen the transport go.
        try:
            async with asyncio.timeout(HANG_LIMIT):
                await self._writer.wait_closed()
        except TimeoutError:
            self._writer.transport.abort()  # a client that never takes what was sent
            await self._writer.wait_closed()
        except ConnectionError:
            pass
        try:
            await self._reading
        except asyncio.CancelledError:
            pass


# The steps of a script. Each is played on the registry's loop; ClientGone (or any
# ConnectionError) from a step ends the script, as the client has gone.

class Step(Protocol):
    async def play(self, conn: Connection) -> None: ...


class Send:
    """Sends each piece with a write of its own, `pause` seconds apart."""

    def __init__(self, *pieces: bytes, pause: float = 0.0) -> None:
        self.pieces = pieces
        self.pause = pause

    async def play(self, conn: Connection) -> None:
        for i, piece in enumerate(self.pieces):
            if i and self.pause:
                await asyncio.sleep(self.pause)
            await conn.send(piece)


class Pause:
    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    async def play(self, conn: Connection) -> None:
        await asyncio.sleep(self.seconds)


class WaitFor:
    """Waits (bounded) until the test sets `event`."""

    def __init__(self, event: threading.Event) -> None:
        self.event = event

    async def play(self, conn: Connection) -> None:
        deadline = time.monotonic() + HANG_LIMIT
        while not self.event.is_set():
            if time.monotonic() > deadline:
                raise TimeoutError("the test never released the connection")
            await asyncio.sleep(POLL)


class Signal:
    """Tells the test that the script got here."""

    def __init__(self, event: threading.Event) -> None:
        self.event = event

    async def play(self, conn: Connection) -> None:
        self.event.set()


class Close:
    """Closes the connection after what was sent: the client reads to an end of stream."""

    async def play(self, conn: Connection) -> None:
        await conn.close()


class Reset:
    """Aborts the connection after a short pause: the client sees a reset (RST)."""

    async def play(self, conn: Connection) -> None:
        await asyncio.sleep(RESET_PAUSE)
        await conn.close(reset=True)


class Hang:
    """Sends nothing more and waits (bounded) for the client to close."""

    async def play(self, conn: Connection) -> None:
        if not await conn.until_client_closes():
            raise TimeoutError("the client never closed")
        conn.count("hangs_closed_by_client")


class Endless:
    """Sends `start`, then `unit` again and again with no line feed, until the client goes
    away; stops by itself after `at_most_bytes` or `at_most_seconds`, which a client that cuts
    the line off never lets it reach."""

    def __init__(self, start: bytes, unit: bytes, at_most_bytes: int,
                 at_most_seconds: float) -> None:
        self.start = start
        self.chunk = unit * (16384 // len(unit))
        self.at_most_bytes = at_most_bytes
        self.at_most_seconds = at_most_seconds

    async def play(self, conn: Connection) -> None:
        try:
            async with asyncio.timeout(self.at_most_seconds):
                await conn.send(self.start)
                while conn.sent < self.at_most_bytes:
                    await conn.send(self.chunk)
        except ConnectionError:
            conn.client_closed()
        except TimeoutError:
            pass
        conn.cut_off = conn.closed_by_client.is_set()
        conn.count("endless_lines_cut_off", conn.cut_off)


class Script:
    """Steps played in order once the query has arrived; afterwards, unless a step closed the
    connection, the registry waits (bounded) for the client to close, then closes. `name`, if
    given, counts the connections that played it among the registry's stats."""

    def __init__(self, *steps: Step, name: str | None = None) -> None:
        self.steps = steps
        self.name = name

    async def play(self, conn: Connection) -> None:
        for step in self.steps:
            await step.play(conn)


def reply(*pieces: bytes, pause: float = 0.0, close: bool = False, reset: bool = False
          ) -> Script:
    """Sends the pieces, then closes at once (`close`), resets after a short pause (`reset`),
    or waits for the client to close first."""
    end = (Reset(),) if reset else (Close(),) if close else ()
    return Script(Send(*pieces, pause=pause), *end)


def hang() -> Script:
    return Script(Hang())


ScriptOf = Callable[[int], Script]


class Registry:
    """The server and what it recorded. Scripts and the default may change while it runs."""

    def __init__(self, keep_connections: bool = True) -> None:
        self.default: Script | ScriptOf | None = None
        self.connections: list[Connection] = []  # in the order they were accepted
        self.errors: list[str] = []
        self._keep_connections = keep_connections
        self._accepted = 0
        # AS -> [script, plays left] in the order the test gave them.
        self._scripts: dict[int, collections.deque[list]] = collections.defaultdict(
            collections.deque)
        self._stats: collections.Counter[str] = collections.Counter(
            connections=0, open=0, malformed=0, closed_before_query=0,
            hangs_closed_by_client=0, endless_lines_cut_off=0)
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopping: asyncio.Event | None = None
        self._thread: threading.Thread | None = None

    # What tests use.

    def play(self, asn: int, script: Script, times: int = 1) -> None:
        """`script` answers the next `times` connections for `asn` (after those scripted for
        it before); each must come."""
        assert times >= 1, times
        with self._lock:
            self._scripts[asn].append([script, times])

    @property
    def unplayed(self) -> dict[int, int]:
        """Scripted connections that never came, by AS."""
        with self._lock:
            return {asn: sum(left for _, left in queue)
                    for asn, queue in self._scripts.items() if queue}

    def stats(self) -> dict[str, int]:
        with self._lock:
            return dict(self._stats)

    def idle(self) -> None:
        """Waits until every connection so far has ended."""
        for conn in list(self.connections):
            assert conn.done.wait(HANG_LIMIT), f"connection {conn.index}'s script still runs"

    # On a thread of the tests' process.

    def start(self) -> Registry:
        started = threading.Event()
        failed: list[BaseException] = []

        def run() -> None:
            try:
                asyncio.run(self.serve(started.set))
            except BaseException as error:
                failed.append(error)
                started.set()

        self._thread = threading.Thread(target=run, name="stand-in registry", daemon=True)
        self._thread.start()
        if not started.wait(HANG_LIMIT) or failed:
            raise RuntimeError(f"the registry did not start: {failed!r}")
        return self

    def stop(self) -> None:
        assert self._loop is not None and self._stopping is not None and self._thread
        self._loop.call_soon_threadsafe(self._stopping.set)
        self._thread.join(2 * HANG_LIMIT)
        assert not self._thread.is_alive(), "the registry did not stop"

    # The server.

    async def serve(self, started: Callable[[], None],
                    until: Callable[[], Awaitable[None]] | None = None) -> None:
        """Serves until stop() (or until what `until()` makes has ended); then no more
        connections are accepted, and scripts still running a while later are cancelled."""
        self._loop = loop = asyncio.get_running_loop()
        loop.set_exception_handler(
            lambda _, context: self.errors.append(f"registry loop: {context}"))
        self._stopping = asyncio.Event()
        tasks: set[asyncio.Task] = set()

        # Its own accepting, not asyncio's server, nor sock_accept: the one, closed with
        # connections accepted and not yet handed over, and the other, cancelled just as it
        # accepted, drop sockets unclosed. Here each accepted socket has its task at once.
        def accept(listener: socket.socket) -> None:
            while True:
                try:
                    sock, _ = listener.accept()
                except (BlockingIOError, InterruptedError):
                    return
                except OSError as error:  # out of descriptors, say: the test fails
                    self.errors.append(f"accepting: {error!r}")
                    loop.remove_reader(listener)
                    loop.call_later(0.01, resume, listener)
                    return
                sock.setblocking(False)
                conn = Connection(self._accepted, self._count)
                self._accepted += 1
                if self._keep_connections:
                    self.connections.append(conn)
                task = asyncio.create_task(self._serve(conn, sock))
                tasks.add(task)
                task.add_done_callback(tasks.discard)

        def resume(listener: socket.socket) -> None:
            if not stopped:
                loop.add_reader(listener, accept, listener)

        stopped = False
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 43))
            listener.listen(4096)
            listener.setblocking(False)
            loop.add_reader(listener, accept, listener)
            started()
            await (self._stopping.wait() if until is None else until())
            stopped = True
            loop.remove_reader(listener)
        if tasks:
            await asyncio.wait(tasks, timeout=HANG_LIMIT)
        for task in list(tasks):
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _count(self, name: str, n: int = 1) -> None:
        with self._lock:
            self._stats[name] += n

    def _script_for(self, asn: int) -> Script | None:
        with self._lock:
            if queue := self._scripts.get(asn):
                script = queue[0][0]
                queue[0][1] -= 1
                if not queue[0][1]:
                    queue.popleft()
                return script
            default = self.default
        if default is None or isinstance(default, Script):
            return default
        return default(asn)

    async def _serve(self, conn: Connection, sock: socket.socket) -> None:
        try:
            await conn.open(sock)
        except BaseException:
            sock.close()
            conn.done.set()
            raise
        self._count("connections")
        self._count("open")
        try:
            await self._answer(conn)
        except ConnectionError:
            conn.client_closed()  # gone while the script ran: expected of a cancelled call
        except asyncio.CancelledError:
            self.errors.append(f"connection {conn.index} (AS{conn.asn}): still running at stop")
        except Exception as error:  # the test fails at teardown
            self.errors.append(f"connection {conn.index} (AS{conn.asn}): {error!r}")
        finally:
            await conn.close()
            self._count("open", -1)
            conn.done.set()

    async def _answer(self, conn: Connection) -> None:
        query = await conn.read_query()
        if (match := QUERY.fullmatch(query)) is None:
            if query:
                self._count("malformed")
                raise AssertionError(f"malformed query {query!r}")
            self._count("closed_before_query")  # a call cancelled while it connected
            if self.default is None and not self._scripts:
                raise AssertionError("a connection, though nothing is scripted")
            return
        conn.asn = int(match[1])
        script = self._script_for(conn.asn)
        if script is None:
            raise AssertionError(f"AS{conn.asn} was not expected")
        if script.name is not None:
            self._count(script.name)
        await script.play(conn)
        if not conn.closed_by_server:
            await conn.until_client_closes()


# In a process of its own.

class RegistryProcess:
    """The registry in a process of its own, every AS answered by `script_of`
    ("MODULE:FUNCTION", importable from this directory), as the tests drive it."""

    def __init__(self, script_of: str) -> None:
        env = dict(os.environ)
        # The server needs no sanitizer and no debug checks: it only has to be quick.
        for name in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            env.pop(name, None)
        python = "/usr/bin/python3.14" if Path("/usr/bin/python3.14").exists() else sys.executable
        self.process = subprocess.Popen(
            [python, __file__, script_of], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, env=env, cwd=Path(__file__).parent)
        assert self.process.stdin is not None and self.process.stdout is not None
        self._stdin, self._stdout = self.process.stdin, self.process.stdout
        line = self._stdout.readline()
        if line != "ready\n":
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"the registry process did not start: {line!r}")

    def stats(self) -> dict:
        """The counts (as Registry.stats()), and "errors": what its scripts failed with."""
        self._stdin.write("stats\n")
        self._stdin.flush()
        return json.loads(self._stdout.readline())

    def stop(self) -> None:
        self._stdin.close()
        try:
            self.process.wait(HANG_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self._stdout.close()

    def __enter__(self) -> RegistryProcess:
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()


async def _serve_process(script_of: ScriptOf) -> None:
    registry = Registry(keep_connections=False)
    registry.default = script_of
    loop = asyncio.get_running_loop()

    async def commands() -> None:
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            if line.strip() == "stats":
                print(json.dumps({**registry.stats(), "errors": registry.errors}), flush=True)

    await registry.serve(lambda: print("ready", flush=True), until=commands)


def set_hosts(*addresses: str) -> None:
    """Points whois.radb.net at `addresses`, in this order (none: the name does not resolve)."""
    assert HOSTS_PATH is not None
    lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost"]
    lines += [f"{address}\t{REGISTRY_HOST}" for address in addresses]
    # Rewritten in place: the file is bound over /etc/hosts.
    with open(HOSTS_PATH, "w") as hosts:
        hosts.write("\n".join(lines) + "\n")


def main(script_of: str) -> None:
    module, _, function = script_of.partition(":")
    asyncio.run(_serve_process(getattr(importlib.import_module(module), function)))


if __name__ == "__main__":
    # Through the module's own name, so that the scripts FUNCTION makes are of its classes.
    import stand_in_registry
    stand_in_registry.main(sys.argv[1])

"""Scenario (k)'s name server and the registry of its measured query, in a process of their own
(so that they take no time from the measured interpreter), run by bench/workloads.py:

    python bench/slow_name_server.py HANG_S REPLY_AFTER_S

A name server on 127.0.0.1:53 (UDP) answers every question at once with 127.0.0.1 (the
fixture server) until the command "measure" on standard input; from then on it answers with
127.0.0.2, where a registry of this process's own listens on port 43, until that registry has
the measured query. From that moment every question waits HANG_S seconds for its answer
(127.0.0.1 again): the lookups of the queries started then hang. The registry sends its first
line and part of the block at once, and the rest REPLY_AFTER_S seconds after the command "go";
once the last byte is written it prints "sent NS HANGING": time.monotonic_ns() and how many
lookups were hanging then. It prints "ready", "ok" (to "measure") and "query" (the measured
query came) as it goes; the end of standard input stops it.

The resolver must ask this server (tools/bench's hosts file does not): run.py runs the
workload with an nsswitch.conf of "hosts: dns" and a resolv.conf naming 127.0.0.1 bound over
the namespace's own.
"""

import asyncio
import socket
import struct
import sys
import time

TYPE_A = 1
# The registry of the measured query, on an address the fixture server does not use.
MEASURED_HOST = "127.0.0.2"
# The measured reply: two prefixes, as (a)'s replies have.
BLOCK = b"192.0.2.0/24\n198.51.100.0/24\n"
# Room for the questions of hundreds of lookups at once (about 1 KiB of kernel buffer each): a
# dropped question would leave its lookup waiting for the resolver's timeout instead.
RECEIVE_BUFFER = 8 << 20
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def answer(query, address):
    """The reply to a question: `address` for an A question, no record for other types."""
    if len(query) < 12:
        return None
    ident, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5
    if end > len(query):
        return None
    (qtype,) = struct.unpack("!H", query[end - 4:end - 2])
    records = b""
    if qtype == TYPE_A:
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + socket.inet_aton(address)
    # A response, recursion desired as asked and available.
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class NameServer(asyncio.DatagramProtocol):
    def __init__(self, hang):
        self.hang = hang
        self.address = "127.0.0.1"
        self.slow = False
        self.hanging = set()  # source ports of the lookups waiting now

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        if not self.slow:
            self.send(data, peer)
            return
        self.hanging.add(peer[1])
        asyncio.get_running_loop().call_later(self.hang, self.send, data, peer, True)

    def send(self, data, peer, hung=False):
        if hung:
            self.hanging.discard(peer[1])
        reply = answer(data, self.address)
        if reply is not None:
            self.transport.sendto(reply, peer)


async def main():
    hang, reply_after = float(sys.argv[1]), float(sys.argv[2])
    loop = asyncio.get_running_loop()
    names = NameServer(hang)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    sock.bind(("127.0.0.1", 53))
    await loop.create_datagram_endpoint(lambda: names, sock=sock)
    go = asyncio.Event()

    async def registry(reader, writer):
        await reader.readline()
        names.slow = True
        names.address = "127.0.0.1"
        say("query")
        writer.write(b"A%d\n" % len(BLOCK) + BLOCK[:5])
        await writer.drain()
        await go.wait()
        await asyncio.sleep(reply_after)
        writer.write(BLOCK[5:])
        await writer.drain()
        say(f"sent {time.monotonic_ns()} {len(names.hanging)}")
        await reader.read()  # until the client closes
        writer.close()

    server = await asyncio.start_server(registry, MEASURED_HOST, 43)
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    say("ready")
    while command := (await stdin.readline()).strip():
        if command == b"measure":
            names.address = MEASURED_HOST
            say("ok")
        elif command == b"go":
            go.set()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())

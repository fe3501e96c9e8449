"""The pure-asyncio client a user would write instead of quessel: one connection per query,
on whatever loop runs it (the stdlib loop, or uvloop through
asyncio.Runner(loop_factory=uvloop.new_event_loop))."""

import asyncio

HOST = "whois.radb.net"
PORT = 43


async def fetch_routes(asn, host=HOST, port=PORT):
    reader, writer = await asyncio.open_connection(host, port)
    try:
        writer.write(b"!gAS%d\n" % asn)
        header = await reader.readline()
        if header[:1] != b"A":
            raise ConnectionError(f"unexpected reply {header!r} for AS{asn}")
        block = await reader.readexactly(int(header[1:]))
        return block.decode().split()
    finally:
        writer.close()
        await writer.wait_closed()

#!/usr/bin/env python3
"""A small sample registry for the demo: answers "!gAS<n>" queries the way an IRRd whois
service does, from a few documentation ASes (RFC 5398) with documentation prefixes (RFC 5737).
Like IRRd, it answers "!g" with the IPv4 prefixes of the AS's route objects only: IPv6 ones
(route6) are asked for with "!6", which quessel never sends, so a sample with IPv6 prefixes
here would show users a list that the real registry never gives.

A known AS is answered "A<length>\\n<prefixes>\\nC\\n", where the length counts the prefixes
and their closing LF; an AS with no routes is answered "D\\n", as IRRd does. One query a
connection; anything else is answered "F Unrecognized command" as a registry would. The query
for AS64511 is answered by closing the connection, as a broken registry might, so that the
README can show what a query makes of that.

    tools/sample_registry.py [--host 127.0.0.1] [--port 43]
"""

from __future__ import annotations

import argparse
import socketserver

SAMPLE_ROUTES: dict[int, list[str]] = {
    64496: ["192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"],
    64497: ["203.0.113.0/24", "198.51.100.0/25"],
    64498: ["198.51.100.128/25", "198.51.100.0/25", "192.0.2.64/26", "192.0.2.0/26"],
    64499: ["192.0.2.128/26"],
}

CLOSES_WITHOUT_REPLY = 64511


def answer(line: bytes) -> bytes:
    query = line.strip()
    if not query.lower().startswith(b"!gas"):
        return b"F Unrecognized command\n"
    try:
        asn = int(query[4:])
    except ValueError:
        return b"F Invalid AS number\n"
    if asn == CLOSES_WITHOUT_REPLY:
        return b""
    routes = SAMPLE_ROUTES.get(asn)
    if not routes:
        return b"D\n"
    block = (" ".join(routes) + "\n").encode()
    return b"A%d\n" % len(block) + block + b"C\n"


class QueryHandler(socketserver.StreamRequestHandler):
    def handle(self) -> None:
        line = self.rfile.readline(4096)
        if line:
            self.wfile.write(answer(line))


class Registry(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=43)
    options = parser.parse_args()
    with Registry((options.host, options.port), QueryHandler) as server:
        print(f"sample registry on {options.host}:{options.port}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()

"""Fetches the route prefixes of a few autonomous systems at once and prints them.

    python examples/fetch.py [ASN ...]

Without arguments it asks for a few documentation ASes (those the demo's sample registry
knows, and one it does not).
"""

from __future__ import annotations

import asyncio
import sys

import quessel

DEFAULT_ASES = [64496, 64497, 64498, 64500]
# A public registry limits how many connections one client may hold at once.
MAX_CONNECTIONS = 8


async def fetch(asn: int, limit: asyncio.Semaphore) -> tuple[int, list[str] | str]:
    async with limit:
        try:
            async with asyncio.timeout(30):
                return asn, await quessel.fetch_routes(asn)
        except (ConnectionError, TimeoutError) as error:
            return asn, f"{type(error).__name__}: {error}"


async def main(ases: list[int]) -> None:
    limit = asyncio.Semaphore(MAX_CONNECTIONS)
    for asn, outcome in await asyncio.gather(*(fetch(asn, limit) for asn in ases)):
        if isinstance(outcome, str):
            print(f"AS{asn}: {outcome}")
        else:
            print(f"AS{asn}: {len(outcome)} prefixes")
            for prefix in outcome:
                print(f"    {prefix}")


if __name__ == "__main__":
    asyncio.run(main([int(arg) for arg in sys.argv[1:]] or DEFAULT_ASES))

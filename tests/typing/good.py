# pyright: strict
"""Uses quessel as the README does; both type checkers accept it."""

import asyncio
import importlib.metadata

import quessel
import quessel_background


class Index:
    def __index__(self) -> int:
        return 7


async def routes(asns: list[int], connections: int = 8) -> dict[int, list[str]]:
    limit = asyncio.Semaphore(connections)

    async def one(asn: int) -> tuple[int, list[str]]:
        async with limit:
            return asn, await quessel.fetch_routes(asn)

    return dict(await asyncio.gather(*(one(asn) for asn in asns)))


async def main() -> None:
    prefixes: list[str] = await quessel.fetch_routes(3333)
    future: asyncio.Future[list[str]] = quessel.fetch_routes(asn=True)
    future.cancel()
    later: asyncio.Future[list[str]] = asyncio.ensure_future(quessel.fetch_routes(Index()))
    try:
        async with asyncio.timeout(10):
            prefixes += await later
    except quessel_background.BackgroundTaskAborted as error:
        print("aborted:", error.args)
    except ConnectionError as error:
        print("failed:", error.errno, str(error))
    print(len(prefixes), await routes([64496, 64497]))
    print(quessel.__all__, quessel_background.__all__, importlib.metadata.version("quessel"))


asyncio.run(main())

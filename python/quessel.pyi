import asyncio

__all__ = ["fetch_routes"]

def fetch_routes(asn: int) -> asyncio.Future[list[str]]: ...

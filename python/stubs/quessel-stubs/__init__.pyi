import asyncio
from typing import SupportsIndex

__all__ = ["fetch_routes"]

def fetch_routes(asn: SupportsIndex) -> asyncio.Future[list[str]]: ...

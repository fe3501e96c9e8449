"""Mistakes that the stubs let both type checkers find. Each line that one should report ends
with the error codes expected of mypy and of pyright."""

import asyncio

import quessel


async def main() -> None:
    await quessel.fetch_routes("3333")  # expect: arg-type reportArgumentType
    wrong: list[int] = await quessel.fetch_routes(3333)  # expect: assignment reportAssignmentType
    asyncio.create_task(quessel.fetch_routes(3333))  # expect: arg-type reportArgumentType
    try:
        await quessel.fetch_routes(3333)
    except quessel.InternalError:  # expect: attr-defined reportAttributeAccessIssue
        pass
    print(wrong)

"""The runtime is never shut down: a process with queries under way still exits cleanly."""

from __future__ import annotations

import pytest

from conftest import TWO_PREFIXES
from stand_in_registry import Registry, hang, reply
from support import run_python


def test_exit_while_queries_wait_for_the_registry(registry: Registry) -> None:
    registry.default = hang()
    result = run_python("""
        import asyncio
        import quessel
        async def main():
            futures = [quessel.fetch_routes(i) for i in range(20)]
            await asyncio.sleep(0.2)
            print("leaving", sum(f.done() for f in futures))
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving 0\n"
    assert result.stderr == ""


@pytest.mark.parametrize("attempt", range(10))
def test_exit_while_outcomes_are_handed_over(registry: Registry, attempt: int) -> None:
    # Outcomes arrive while the loop closes and the interpreter finalises: each hand-over
    # either prints the closed loop's RuntimeError or, once finalising, touches nothing.
    registry.default = reply(TWO_PREFIXES)
    result = run_python(f"""
        import asyncio
        import quessel
        async def main():
            futures = [quessel.fetch_routes(i) for i in range(200)]
            await asyncio.sleep(0.001 * {attempt % 5})
        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    for line in result.stderr.splitlines():
        assert line.startswith(("Traceback", "  ", "RuntimeError: Event loop is closed")), line

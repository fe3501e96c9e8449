"""The runtime's worker-count setting, and a runtime that cannot be built (fresh processes)."""

from __future__ import annotations

import json
import os

import pytest

from support import run_python

PROBE = """
    import asyncio, json
    import quessel
    before = threads()
    outcomes = []
    async def main():
        for _ in range(2):
            try:
                quessel.fetch_routes(65000)
            except Exception as error:
                outcomes.append(["Exception", type(error).__name__, str(error)])
            except BaseException as error:
                kind = type(error)
                outcomes.append([kind.__module__ + "." + kind.__qualname__,
                                 [b.__name__ for b in kind.__bases__], str(error), id(kind)])
    asyncio.run(main())
    print(json.dumps({"outcomes": outcomes, "added_threads": threads() - before}))
"""


@pytest.mark.parametrize(
    ("value", "problem"),
    [
        (b"0", "at least 1"),
        (b"abc", "positive decimal integer"),
        (b"", "positive decimal integer"),
        (b"-2", "positive decimal integer"),
        (b" 2", "positive decimal integer"),
        (b"2x", "positive decimal integer"),
        (b"99999999999999999999999", "too large"),
        (b"\xff", "UTF-8"),
    ],
    ids=["zero", "letters", "empty", "negative", "leading-space", "trailing-letter",
         "too-large", "not-utf8"],
)
def test_bad_worker_count_setting(value: bytes, problem: str) -> None:
    env = {"QUESSEL_WORKER_THREADS": os.fsdecode(value)}
    result = run_python(PROBE, env=env)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    first, second = report["outcomes"]
    name, bases, message, type_id = first
    assert name == "quessel.InternalError"
    assert bases == ["BaseException"]
    assert "QUESSEL_WORKER_THREADS" in message and problem in message
    # A failed build is final: the second call fails the same way, with the same type.
    assert second == first
    assert type_id == second[3]
    assert report["added_threads"] == 0


def test_internal_error_type_documents_itself() -> None:
    result = run_python("""
        import asyncio
        import quessel
        async def main():
            try:
                quessel.fetch_routes(1)
            except BaseException as error:
                print(repr(type(error).__doc__))
                print(repr(error.args))
        asyncio.run(main())
    """, env={"QUESSEL_WORKER_THREADS": "0"})
    assert result.returncode == 0, result.stderr
    doc, args = result.stdout.splitlines()
    assert "BaseException" in doc
    assert args.startswith("('QUESSEL_WORKER_THREADS")


def test_failed_build_stays_failed_in_a_forked_child() -> None:
    result = run_python("""
        import asyncio, json, os
        import quessel
        async def attempt():
            try:
                quessel.fetch_routes(65000)
            except BaseException as error:
                return [type(error).__qualname__, str(error)]
        parent = asyncio.run(attempt())
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            before = threads()
            child = asyncio.run(attempt())
            os.write(write, json.dumps([child, threads() - before]).encode())
            os._exit(0)
        os.close(write)
        child, added_threads = json.loads(os.read(read, 65536))
        os.waitpid(pid, 0)
        print(json.dumps({"parent": parent, "child": child, "added_threads": added_threads}))
    """, env={"QUESSEL_WORKER_THREADS": "0"})
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["parent"][0] == "InternalError"
    assert "QUESSEL_WORKER_THREADS" in report["parent"][1]
    assert report["child"] == report["parent"]
    assert report["added_threads"] == 0

"""The asyncio calls the entry makes, in their order, and what their failures do."""

from __future__ import annotations

import asyncio
import contextvars
import types

import pytest

import quessel
from conftest import EMPTY_BLOCK
from stand_in_registry import Registry, reply

calls: list[tuple] = []
failing: str | None = None
original_copy_context = contextvars.copy_context


class Refused(Exception):
    pass


def step(name: str, *details: object) -> None:
    calls.append((name, *details))
    if failing == name:
        raise Refused(name)


def recording_copy_context() -> contextvars.Context:
    step("copy_context")
    return original_copy_context()


callbacks: list[object] = []


class RecordingFuture(asyncio.Future):
    def add_done_callback(self, *args: object, **kwargs: object) -> None:
        step("add_done_callback", len(args), kwargs)
        callbacks.append(args[0])
        return super().add_done_callback(*args, **kwargs)


class RecordingLoop(asyncio.SelectorEventLoop):
    recording = False

    def create_future(self) -> asyncio.Future:
        if not self.recording:
            return super().create_future()
        step("create_future")
        return RecordingFuture(loop=self)


def call_recorded(monkeypatch: pytest.MonkeyPatch, loop: RecordingLoop, asn: int
                  ) -> asyncio.Future:
    calls.clear()
    monkeypatch.setattr(contextvars, "copy_context", recording_copy_context)
    loop.recording = True
    try:
        return quessel.fetch_routes(asn)
    finally:
        loop.recording = False
        monkeypatch.setattr(contextvars, "copy_context", original_copy_context)


def test_calls_in_order(registry: Registry, monkeypatch: pytest.MonkeyPatch) -> None:
    registry.play(1, reply(EMPTY_BLOCK))

    async def main() -> None:
        future = call_recorded(monkeypatch, asyncio.get_running_loop(), 1)
        assert calls == [
            ("copy_context",),
            ("create_future",),
            ("add_done_callback", 1, {}),
        ]
        assert type(future) is RecordingFuture
        # The callback is a private callable of the module's own, not a Python function: the
        # module does not show its class and Python cannot make one; called with one future
        # by position it returns None, and nothing else is accepted.
        callback = callbacks[-1]
        assert callable(callback) and not isinstance(callback, types.FunctionType)
        kind = type(callback)
        assert all(value is not kind for value in vars(quessel).values())
        with pytest.raises(TypeError):
            kind()
        other = asyncio.get_running_loop().create_future()
        other.set_result(None)
        assert callback(other) is None
        for wrong in [(), (other, other)]:
            with pytest.raises(TypeError):
                callback(*wrong)
        with pytest.raises(TypeError):
            callback(fut=other)
        assert await future == []

    with asyncio.Runner(loop_factory=RecordingLoop) as runner:
        runner.run(main())


@pytest.mark.parametrize("name", ["copy_context", "create_future", "add_done_callback"])
def test_a_failing_call_is_raised_unchanged_and_starts_nothing(
        registry: Registry, monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    registry.play(2, reply(EMPTY_BLOCK))

    async def main() -> None:
        global failing
        loop = asyncio.get_running_loop()
        failing = name
        try:
            with pytest.raises(Refused) as raised:
                call_recorded(monkeypatch, loop, 1)
        finally:
            failing = None
        assert raised.value.args == (name,)
        assert calls[-1][0] == name
        # The next call is the only one that reaches the registry.
        assert await quessel.fetch_routes(2) == []

    with asyncio.Runner(loop_factory=RecordingLoop) as runner:
        runner.run(main())
    registry.idle()
    assert [bytes(c.received) for c in registry.connections] == [b"!gAS2\n"]

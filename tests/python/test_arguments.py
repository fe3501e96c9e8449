"""Argument checks and the conversion of asn, raised by the call itself."""

from __future__ import annotations

import asyncio
import operator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quessel
from conftest import EMPTY_BLOCK
from stand_in_registry import Registry, reply

MISSING = "fetch_routes() missing 1 required positional argument: 'asn'"
MULTIPLE = "fetch_routes() got multiple values for argument 'asn'"


def too_many(n: int) -> str:
    return f"fetch_routes() takes 1 positional arguments but {n} were given"


def unexpected(name: str) -> str:
    return f"fetch_routes() got an unexpected keyword argument '{name}'"


ARGUMENT_ERRORS = [
    pytest.param((), {}, MISSING, id="nothing"),
    pytest.param((1, 2), {}, too_many(2), id="two-positional"),
    pytest.param((1, 2, 3), {}, too_many(3), id="three-positional"),
    pytest.param((1, 2), {"x": 3}, too_many(2), id="too-many-before-unknown-keyword"),
    pytest.param((1, 2), {"asn": 3}, too_many(2), id="too-many-before-multiple-values"),
    pytest.param((1,), {"asn": 2}, MULTIPLE, id="positional-and-keyword"),
    pytest.param((), {"x": 1}, unexpected("x"), id="unknown-keyword-before-missing"),
    pytest.param((1,), {"x": 1}, unexpected("x"), id="positional-and-unknown-keyword"),
    pytest.param((), {"asn": 1, "x": 2}, unexpected("x"), id="asn-then-unknown"),
    pytest.param((), {"x": 2, "asn": 1}, unexpected("x"), id="unknown-then-asn"),
    pytest.param((), {"y": 1, "x": 2}, unexpected("y"), id="first-unknown-wins"),
    pytest.param((), {"ASN": 1}, unexpected("ASN"), id="case-sensitive"),
    pytest.param((), {"asn_": 1}, unexpected("asn_"), id="longer-name"),
    pytest.param((), {"as": 1}, unexpected("as"), id="shorter-name"),
    pytest.param((), {"\udc80": 1}, unexpected("\udc80"), id="lone-surrogate-name"),
    pytest.param((1,), {"\udc80": 1, "asn": 2}, unexpected("\udc80"),
                 id="lone-surrogate-before-multiple"),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), ARGUMENT_ERRORS)
def test_argument_errors(args: tuple, kwargs: dict, message: str) -> None:
    with pytest.raises(TypeError) as raised:
        quessel.fetch_routes(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert raised.value.args == (message,)


class Index:
    """An object that converts through __index__."""

    def __init__(self, result: object) -> None:
        self.result = result

    def __index__(self) -> object:
        return self.result


class RaisingIndex:
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __index__(self) -> int:
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


def interpreter_message(value: object) -> str:
    """The interpreter's own TypeError text for converting `value` to an integer."""
    with pytest.raises(TypeError) as raised:
        operator.index(value)
    return str(raised.value)


@pytest.mark.parametrize(
    "value",
    [None, "1", 7.0, b"1", object(), [1], Index(7.0), Index("7")],
    ids=["none", "str", "float", "bytes", "object", "list", "index-returns-float",
         "index-returns-str"],
)
def test_unconvertible_asn_is_reworded(value: object) -> None:
    expected = "argument 'asn': " + interpreter_message(value)
    with pytest.raises(TypeError) as raised:
        quessel.fetch_routes(value)
    assert type(raised.value) is TypeError
    assert raised.value.args == (expected,)
    assert raised.value.__cause__ is None
    assert raised.value.__suppress_context__ is True
    assert raised.value.__context__ is None


def test_float_message_in_full() -> None:
    with pytest.raises(TypeError, match=r"^argument 'asn': 'float' object cannot be "
                                        r"interpreted as an integer$"):
        quessel.fetch_routes(asn=7.0)


def test_type_error_from_index_is_reworded_with_its_cause() -> None:
    cause = ValueError("underlying")
    error = TypeError("index refused")
    error.__cause__ = cause
    with pytest.raises(TypeError) as raised:
        quessel.fetch_routes(RaisingIndex(error))
    assert raised.value is not error
    assert type(raised.value) is TypeError
    assert raised.value.args == ("argument 'asn': index refused",)
    assert raised.value.__cause__ is cause
    assert raised.value.__suppress_context__ is True
    # The conversion's own exception is not chained to the new one.
    assert raised.value.__context__ is not error


@pytest.mark.parametrize(
    "error",
    [TypeErrorSubclass("subclass"), ValueError("value"), OverflowError("mine"),
     KeyboardInterrupt()],
    ids=["type-error-subclass", "value-error", "overflow-error", "keyboard-interrupt"],
)
def test_other_errors_from_index_pass_unchanged(error: BaseException) -> None:
    with pytest.raises(type(error)) as raised:
        quessel.fetch_routes(RaisingIndex(error))
    assert raised.value is error


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (2**31, "Python int too large to convert to C int"),
        (-(2**31) - 1, "Python int too large to convert to C int"),
        (2**63, "Python int too large to convert to C long"),
        (-(2**200), "Python int too large to convert to C long"),
        (Index(2**31), "Python int too large to convert to C int"),
    ],
    ids=["int32-max-plus-1", "int32-min-minus-1", "beyond-long", "far-below", "via-index"],
)
def test_out_of_range_is_overflow_error_unreworded(value: object, message: str) -> None:
    with pytest.raises(OverflowError) as raised:
        quessel.fetch_routes(value)
    assert type(raised.value) is OverflowError
    assert raised.value.args == (message,)


@settings(database=None)
@given(st.one_of(st.integers(max_value=-(2**31) - 1), st.integers(min_value=2**31)))
def test_every_value_outside_int32_overflows(value: int) -> None:
    with pytest.raises(OverflowError):
        quessel.fetch_routes(value)


class CountingLoop(asyncio.SelectorEventLoop):
    """A loop that counts the futures made on it."""

    futures_made = 0

    def create_future(self) -> asyncio.Future:
        self.futures_made += 1
        return super().create_future()


def test_argument_error_in_a_running_loop_makes_no_future_and_no_task(
        registry: Registry) -> None:
    registry.play(5, reply(EMPTY_BLOCK))

    async def main() -> list[str]:
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x": 1}), (("1",), {}),
                             ((2**31,), {})]:
            with pytest.raises((TypeError, OverflowError)):
                quessel.fetch_routes(*args, **kwargs)
        assert asyncio.get_running_loop().futures_made == 0
        return await quessel.fetch_routes(5)

    with asyncio.Runner(loop_factory=CountingLoop) as runner:
        assert runner.run(main()) == []
    # Only the last, valid call reached the registry.
    registry.idle()
    assert [bytes(c.received) for c in registry.connections] == [b"!gAS5\n"]

"""Property tests of the argument path: whatever a caller passes, the call raises exactly the
exception the rules give, with exactly their message, or accepts the value they give, and
never crashes.

The expected outcome is worked out here from the rules alone: the fixed order of the argument
checks, PyLong_AsLong (an int or int subclass as it is, anything else through __index__), the
signed 32-bit range and the rewording of an exact TypeError."""

from __future__ import annotations

import asyncio
import decimal
import fractions
import operator
import warnings
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import quessel
from conftest import EMPTY_BLOCK
from stand_in_registry import Registry, reply

INT32 = range(-(2**31), 2**31)
LONG = range(-(2**63), 2**63)
DISPLAY = "fetch_routes()"
NO_LOOP = "no running event loop"
SUBCLASS_DEPRECATED = ("  The ability to return an instance of a strict subclass of int is "
                       "deprecated, and may be removed in a future version of Python.")

PROPERTY = settings(database=None, deadline=None, max_examples=300)


# The expected outcome.

@dataclass
class Accepted:
    value: int


@dataclass
class Raised:
    type: type[BaseException]
    message: str
    cause: BaseException | None = None


@dataclass
class Unchanged:
    """The very exception that __index__ raised comes out of the call."""

    error: BaseException


def interpreter_text(obj: object) -> str:
    """The text of the interpreter's own TypeError for converting `obj` to an integer, which
    the rules pass on after "argument 'asn': "."""
    try:
        operator.index(obj)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{obj!r} converts")


def subclass_warning_text(value: int) -> str:
    """The interpreter's own warning about an int subclass from __index__ (3.15 words it
    differently from 3.14), which the conversion raises when warnings are errors."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DeprecationWarning)
        operator.index(Index(value))
    [warning] = caught
    assert str(warning.message).endswith(SUBCLASS_DEPRECATED), warning.message
    return str(warning.message)


def by_value(value: int) -> Accepted | Raised:
    if value not in LONG:
        return Raised(OverflowError, "Python int too large to convert to C long")
    if value not in INT32:
        return Raised(OverflowError, "Python int too large to convert to C int")
    return Accepted(value)


def reworded(message: str, cause: BaseException | None = None) -> Raised:
    return Raised(TypeError, f"argument 'asn': {message}", cause)


class Index:
    """An object whose __index__ returns `result`."""

    def __init__(self, result: object) -> None:
        self.result = result

    def __index__(self) -> object:
        return self.result

    def __repr__(self) -> str:
        return f"Index({self.result!r})"


class RaisingIndex:
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __index__(self) -> int:
        raise self.error

    def __repr__(self) -> str:
        return f"RaisingIndex({self.error!r})"


def expected_conversion(obj: object, subclass_warning_is_error: bool) -> object:
    if isinstance(obj, int):
        return by_value(int.__int__(obj))  # taken as it is: __index__ is not asked
    if isinstance(obj, RaisingIndex):
        error = obj.error
        if type(error) is TypeError:
            return reworded(str(error), error.__cause__)
        return Unchanged(error)
    if isinstance(obj, Index):
        result = obj.result
        if type(result) is int:
            return by_value(result)
        if isinstance(result, int):
            if subclass_warning_is_error:
                return Raised(DeprecationWarning, subclass_warning_text(result))
            return by_value(int.__int__(result))
        return reworded(interpreter_text(obj))
    return reworded(interpreter_text(obj))


def check(outcome: object, call) -> None:
    """Makes the call outside any running loop and compares with `outcome`."""
    with pytest.raises(BaseException) as raised:
        call()
    error = raised.value
    if isinstance(outcome, Accepted):
        # Conversion passed: the next step finds no running loop.
        assert type(error) is RuntimeError and error.args == (NO_LOOP,), error
    elif isinstance(outcome, Unchanged):
        assert error is outcome.error
    else:
        assert type(error) is outcome.type, (error, outcome)
        assert error.args == (outcome.message,)
        if outcome.type is TypeError and outcome.message.startswith("argument 'asn': "):
            assert error.__cause__ is outcome.cause
            assert error.__suppress_context__


# What callers pass.

class IntSubclass(int):
    def __index__(self) -> int:  # never asked: an int is taken as it is
        raise AssertionError("__index__ of an int subclass was called")


class TypeErrorSubclass(TypeError):
    pass


class Stringy:
    """An argument of an exception, so that str() of the exception is ours to choose."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text


no_nul = st.characters(exclude_categories=("Cs",), exclude_characters="\x00")
class_names = st.text(no_nul, min_size=1, max_size=120)
huge = st.integers(min_value=2**31 - 3, max_value=2**200) | st.integers(
    min_value=-(2**200), max_value=-(2**31) + 3)
integers = st.integers() | huge | st.sampled_from(
    [0, -1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1])


def instance_of_named_class(name: str) -> object:
    return type(name, (), {})()


plain_objects = st.one_of(
    st.none(), st.booleans(), st.floats(allow_nan=True), st.complex_numbers(), st.text(),
    st.binary(), st.binary().map(bytearray), st.decimals(), st.fractions(),
    st.lists(st.integers(), max_size=3), st.tuples(st.integers()), st.frozensets(st.integers()),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
    st.builds(range, st.integers(-5, 5)), st.just(decimal.Decimal("1")),
    st.just(fractions.Fraction(7, 1)), st.just(object()), st.just(...), st.just(NotImplemented),
    st.just(int), st.just(Index), class_names.map(instance_of_named_class),
)
int_subclass_values = integers.map(IntSubclass)

exception_arguments = st.lists(
    st.text() | st.integers() | st.text().map(Stringy), max_size=3)


def build_error(kind: type[BaseException], arguments: list, cause: BaseException | None
                ) -> BaseException:
    error = kind(*arguments)
    if cause is not None:
        error.__cause__ = cause
    return error


error_types = st.sampled_from([
    TypeError, TypeError, TypeErrorSubclass, ValueError, OverflowError, KeyError, IndexError,
    ArithmeticError, RuntimeError, StopIteration, KeyboardInterrupt, SystemExit,
    GeneratorExit, asyncio.CancelledError, DeprecationWarning, MemoryError, RecursionError,
    UnicodeError, Exception, BaseException,
])
causes = st.none() | st.builds(ValueError, st.text(max_size=5)) | st.builds(
    TypeError, st.text(max_size=5))
raised_errors = st.builds(build_error, error_types, exception_arguments, causes)

index_results = st.one_of(
    integers, int_subclass_values, st.booleans(), plain_objects,
    class_names.map(lambda name: type(name, (int,), {})(5)),
)
converted_objects = st.one_of(
    integers, int_subclass_values, plain_objects,
    index_results.map(Index), raised_errors.map(RaisingIndex),
)


@PROPERTY
@given(converted_objects, st.booleans())
def test_any_object_as_asn(obj: object, by_keyword: bool) -> None:
    for warning_is_error in (True, False):
        outcome = expected_conversion(obj, warning_is_error)
        with warnings.catch_warnings():
            warnings.simplefilter("error" if warning_is_error else "ignore", DeprecationWarning)
            if by_keyword:
                check(outcome, lambda: quessel.fetch_routes(asn=obj))
            else:
                check(outcome, lambda: quessel.fetch_routes(obj))


class OddName(str):
    """A keyword name whose str() is not its text: messages show str(), matching uses the
    text's bytes."""

    def __str__(self) -> str:
        return f"<{str.__str__(self)}>"


keyword_names = st.one_of(
    st.text(max_size=6),
    st.lists(st.characters() | st.integers(0xD800, 0xDFFF).map(chr),  # lone surrogates too
             max_size=4).map("".join),
    st.sampled_from(["asn", "ASN", "as", "asn_", "\udc80", "asn\x00", "ａｓｎ", ""]),
    st.sampled_from(["asn", "x", "\udcff"]).map(OddName),
)


def utf8_of(name: str) -> bytes | None:
    try:
        return str.encode(name, "utf-8")
    except UnicodeEncodeError:
        return None


def expected_call(nargs: int, names: list[str], value_given: object) -> object:
    if nargs > 1:
        return Raised(TypeError, f"{DISPLAY} takes 1 positional arguments but {nargs} were given")
    filled = nargs == 1
    for name in names:
        if utf8_of(name) != b"asn":
            return Raised(TypeError, f"{DISPLAY} got an unexpected keyword argument '{name!s}'")
        if filled:
            return Raised(TypeError, f"{DISPLAY} got multiple values for argument 'asn'")
        filled = True
    if not filled:
        return Raised(TypeError, f"{DISPLAY} missing 1 required positional argument: 'asn'")
    return expected_conversion(value_given, subclass_warning_is_error=True)


@PROPERTY
@given(st.lists(converted_objects, max_size=3),
       st.lists(keyword_names, max_size=4, unique_by=str.__str__),
       st.lists(converted_objects, min_size=4, max_size=4))
def test_any_arguments(positional: list, names: list[str], values: list) -> None:
    keywords = dict(zip(names, values, strict=False))
    assume(len(keywords) == len(names))  # names equal as dictionary keys
    # The object that ends up in the slot: the positional one, else the value of 'asn'.
    given_value = positional[0] if positional else next(
        (value for name, value in keywords.items() if utf8_of(name) == b"asn"), None)
    outcome = expected_call(len(positional), names, given_value)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        check(outcome, lambda: quessel.fetch_routes(*positional, **keywords))


@pytest.mark.parametrize(
    "error",
    [TypeError(Stringy("")), TypeError(), TypeError("a", "b"), TypeError(Stringy("x" * 10000))],
    ids=["empty-text", "no-arguments", "two-arguments", "long-text"],
)
def test_type_error_text_is_str_of_the_exception(error: TypeError) -> None:
    check(reworded(str(error)), lambda: quessel.fetch_routes(RaisingIndex(error)))


class BrokenText:
    def __str__(self) -> str:
        raise ValueError("no text")


def test_type_error_without_a_text_raises_without_crashing() -> None:
    # The rules do not say what str() failing gives; it must still be an exception, and the
    # next call must work.
    with pytest.raises(BaseException):  # noqa: B017 - any exception will do, as said above
        quessel.fetch_routes(RaisingIndex(TypeError(BrokenText())))
    check(Accepted(1), lambda: quessel.fetch_routes(1))


@settings(database=None, deadline=None, max_examples=40,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.one_of(st.integers(min_value=-(2**31), max_value=2**31 - 1),
                 st.sampled_from([-(2**31), 2**31 - 1, 0, -1])),
       st.sampled_from(["int", "index", "subclass", "keyword"]))
def test_the_value_that_reaches_the_registry(registry: Registry, value: int, how: str) -> None:
    registry.default = reply(EMPTY_BLOCK)
    before = len(registry.connections)
    obj = {"int": value, "index": Index(value), "subclass": IntSubclass(value),
           "keyword": value}[how]

    async def main() -> list[str]:
        if how == "keyword":
            return await quessel.fetch_routes(asn=obj)
        return await quessel.fetch_routes(obj)

    assert asyncio.run(main()) == []
    registry.idle()
    assert len(registry.connections) == before + 1
    assert bytes(registry.connections[-1].received) == b"!gAS%d\n" % value

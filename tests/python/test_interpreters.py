"""Both modules load in the main interpreter only; the main interpreter's calls are unaffected.

Every case runs in a fresh interpreter: a subinterpreter's traces in the interpreter state
(cached modules, the runtime) are not undone within one process.
"""

from __future__ import annotations

import sys
import sysconfig
import textwrap

import pytest

import quessel
from conftest import TWO_PREFIXES, TWO_PREFIXES_LIST
from stand_in_registry import Registry, reply
from support import run_python

REFUSED = ("{} can only be imported in the main interpreter: its background threads hand "
           "outcomes over to the main interpreter only")
# CPython's own refusal of a module that does not declare multi-interpreter support.
CPYTHON_REFUSED = "{} does not support loading in subinterpreters"
# A free-threaded build checks multi-interpreter support for a legacy subinterpreter too, and
# refuses the import before the module's own check runs; elsewhere a legacy subinterpreter
# leaves the check to the module. Refused either way.
LEGACY_REFUSED = (f"module {CPYTHON_REFUSED}" if sysconfig.get_config_var("Py_GIL_DISABLED")
                  else REFUSED)


def load(name: str) -> str:
    """Code that loads the library under `name`, as an import of that name would."""
    return (f"import importlib.util\n"
            f"spec = importlib.util.spec_from_file_location({name!r}, {quessel.__file__!r})\n"
            f"spec.loader.exec_module(importlib.util.module_from_spec(spec))\n")


# A user's first steps in a legacy subinterpreter: import, then one call.
USE = """
import asyncio
import quessel
async def one():
    return await asyncio.wait_for(quessel.fetch_routes(64500), 10)
asyncio.run(one())
"""

PRELUDE = """
import _interpreters, asyncio, quessel
def in_legacy(code):
    interpreter = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        return _interpreters.exec(interpreter, code)
    finally:
        _interpreters.destroy(interpreter)
def report(failure):
    print("ok" if failure is None else f"{failure.type.__name__}: {failure.msg}")
"""


# Each module loaded from the library, and quessel_background through its import as well.
LOADS = [("quessel", load("quessel")), ("quessel_background", load("quessel_background")),
         ("quessel_background", "import quessel_background\n")]
LOAD_IDS = ["quessel", "quessel_background", "import-quessel_background"]


@pytest.mark.parametrize(("name", "code"), LOADS, ids=LOAD_IDS)
def test_legacy_subinterpreter_refuses_both_modules(name: str, code: str) -> None:
    result = run_python(PRELUDE + f"report(in_legacy({code!r}))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ImportError: {LEGACY_REFUSED.format(name)}\n"


# An isolated subinterpreter loads `code`: through concurrent.interpreters, as a user would,
# where it exists (3.14 on); 3.13 has only the low-level module it is built on.
if sys.version_info >= (3, 14):
    IN_ISOLATED = """
        import concurrent.interpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreter.exec(code)
        except interpreters.ExecutionFailed as failed:
            print(failed.excinfo.type.__name__, failed.excinfo.msg, sep=": ")
        else:
            print("loaded")
        finally:
            interpreter.close()
    """
else:
    IN_ISOLATED = """
        import _interpreters
        interpreter = _interpreters.create(_interpreters.new_config("isolated"))
        try:
            failure = _interpreters.exec(interpreter, code)
        finally:
            _interpreters.destroy(interpreter)
        print("loaded" if failure is None else f"{failure.type.__name__}: {failure.msg}")
    """


@pytest.mark.parametrize(("name", "code"), LOADS, ids=LOAD_IDS)
def test_isolated_subinterpreter_refuses_both_modules(name: str, code: str) -> None:
    result = run_python(f"code = {code!r}\n" + textwrap.dedent(IN_ISOLATED))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ImportError: module {CPYTHON_REFUSED.format(name)}\n"


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "subinterpreter-first"])
def test_main_interpreter_calls_work_around_a_subinterpreter(registry: Registry,
                                                              main_first: bool) -> None:
    # Once a legacy subinterpreter that had used the module was destroyed, the main
    # interpreter's next call used that interpreter's cached objects.
    registry.default = reply(TWO_PREFIXES)
    result = run_python(PRELUDE + f"""
async def fetch():
    return await asyncio.wait_for(quessel.fetch_routes(64500), 20)
if {main_first}:
    print(asyncio.run(fetch()))
report(in_legacy({USE!r}))
print(asyncio.run(fetch()))
print(asyncio.run(fetch()))
""")
    assert result.returncode == 0, result.stderr
    prefixes = f"{TWO_PREFIXES_LIST}\n"
    assert result.stdout == ((prefixes if main_first else "")
                             + f"ImportError: {LEGACY_REFUSED.format('quessel')}\n"
                             + prefixes * 2)

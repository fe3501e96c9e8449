"""The module itself: attributes, signature, the exec step, import, the background module."""

from __future__ import annotations

import asyncio
import ctypes
import importlib.machinery
import importlib.util
import inspect
import json
import pathlib
import types
import typing

import pytest

import quessel
from support import run_python


def fresh_module(name: str = "quessel") -> tuple[types.ModuleType, importlib.machinery.ModuleSpec]:
    """A new module object made from the library, its exec step not yet run."""
    spec = importlib.util.spec_from_file_location(name, quessel.__file__)
    assert spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    return importlib.util.module_from_spec(spec), spec


def test_module_attributes() -> None:
    assert quessel.__all__ == ["fetch_routes"]
    assert quessel.__name__ == "quessel"
    assert isinstance(quessel.__doc__, str) and quessel.__doc__.strip()
    public = {name for name in vars(quessel) if not name.startswith("__")}
    assert public == {"fetch_routes"}


def test_function_attributes() -> None:
    function = quessel.fetch_routes
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__name__ == "fetch_routes"
    assert function.__qualname__ == "fetch_routes"
    assert function.__module__ == "quessel"
    assert function.__doc__ is None
    assert function.__text_signature__ == "(asn)"
    assert function.__self__ is None  # METH_STATIC: the bound module is not shown
    assert str(inspect.signature(function)) == "(asn)"
    parameter = inspect.signature(function).parameters["asn"]
    assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def run_exec_step(module: types.ModuleType) -> None:
    """Runs the module's exec step again, as the C API does (importlib runs it only once)."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(module)
    assert definition
    assert api.PyModule_ExecDef(module, definition) == 0


def test_exec_step_twice_appends_twice_and_replaces_the_function() -> None:
    module, spec = fresh_module()
    assert module is not quessel
    spec.loader.exec_module(module)
    first = module.fetch_routes
    assert module.__all__ == ["fetch_routes"]
    run_exec_step(module)
    assert module.__all__ == ["fetch_routes", "fetch_routes"]
    assert module.fetch_routes is not first
    assert module.fetch_routes.__module__ == "quessel"
    # The module that import made is untouched.
    assert quessel.__all__ == ["fetch_routes"]


def test_exec_step_reuses_an_existing_all_list() -> None:
    module, spec = fresh_module()
    existing = ["something_else"]
    module.__all__ = existing
    spec.loader.exec_module(module)
    assert module.__all__ is existing
    assert existing == ["something_else", "fetch_routes"]


@pytest.mark.parametrize("value", [("fetch_routes",), "fetch_routes", None],
                         ids=["tuple", "str", "none"])
def test_exec_step_refuses_an_all_that_is_not_a_list(value: object) -> None:
    module, spec = fresh_module()
    module.__all__ = value
    with pytest.raises(TypeError, match="not an instance of list"):
        spec.loader.exec_module(module)
    assert not hasattr(module, "fetch_routes")


def test_function_module_follows_the_module_name() -> None:
    module, spec = fresh_module()
    module.__name__ = "renamed"
    spec.loader.exec_module(module)
    assert module.fetch_routes.__module__ == "renamed"


def test_background_module() -> None:
    module, spec = fresh_module("quessel_background")
    spec.loader.exec_module(module)
    abort = module.BackgroundTaskAborted
    assert module.__all__ == ["BackgroundTaskAborted"]
    assert module.__doc__ == ""
    assert abort.__name__ == "BackgroundTaskAborted"
    assert abort.__module__ == "quessel_background"
    assert abort.__bases__ == (Exception,)
    assert abort.__doc__ is None
    # One class per process, whatever module object shows it.
    again, again_spec = fresh_module("quessel_background")
    again_spec.loader.exec_module(again)
    assert again.BackgroundTaskAborted is abort


def test_import_starts_no_thread_and_opens_nothing() -> None:
    result = run_python("""
        fds = lambda: sorted(os.listdir('/proc/self/fd'))
        before_threads, before_fds = threads(), fds()
        import quessel
        assert threads() == before_threads, (before_threads, threads())
        assert fds() == before_fds, (before_fds, fds())
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_no_running_loop_raises_runtime_error_and_builds_no_runtime() -> None:
    result = run_python("""
        import quessel
        before = threads()
        try:
            quessel.fetch_routes(65000)
        except RuntimeError as error:
            assert type(error) is RuntimeError
            print(error)
        assert threads() == before, (before, threads())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "no running event loop\n"


def test_a_make_that_calls_back_is_refused_rather_than_waiting_for_itself() -> None:
    # The first call imports asyncio for get_running_loop; an __import__ that calls quessel
    # back from there reaches the object being made on the same thread.
    result = run_python("""
        import asyncio, builtins, json
        import quessel
        real_import = builtins.__import__
        seen = []
        def calling_back(name, *args, **kwargs):
            if name == "asyncio":
                try:
                    quessel.fetch_routes(65000)
                except BaseException as error:
                    seen.append([type(error).__name__, str(error)])
            return real_import(name, *args, **kwargs)
        builtins.__import__ = calling_back
        outcomes = []
        for _ in range(2):
            try:
                quessel.fetch_routes(65000)
            except BaseException as error:
                outcomes.append([type(error).__name__, str(error)])
        print(json.dumps({"inner": seen, "outer": outcomes}))
    """)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    refused = ["RuntimeError", "quessel was called back while it made one of its per-process "
               "objects on this thread"]
    # Once made, asyncio.get_running_loop is not imported again.
    assert report == {"inner": [refused],
                      "outer": [["RuntimeError", "no running event loop"]] * 2}


def test_no_running_loop_in_process() -> None:
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        quessel.fetch_routes(65000)
    # An argument error still comes first.
    with pytest.raises(TypeError):
        quessel.fetch_routes()


def stub_namespace(package: str) -> dict[str, object]:
    """The names that an installed stub-only package (PEP 561) declares, run as Python."""
    stub = pathlib.Path(quessel.__file__).parent / package / "__init__.pyi"
    namespace: dict[str, object] = {}
    exec(compile(stub.read_text(), str(stub), "exec", dont_inherit=True), namespace)
    return namespace


def test_stubs_match_the_modules() -> None:
    import quessel_background

    site = pathlib.Path(quessel.__file__).parent
    # Nothing loose at the top, where mypy reads nothing and a py.typed marks nothing.
    assert not (site / "quessel.pyi").exists() and not (site / "py.typed").exists()

    namespace = stub_namespace("quessel-stubs")
    assert namespace["__all__"] == quessel.__all__
    signature = inspect.signature(namespace["fetch_routes"])
    assert list(signature.parameters) == ["asn"]
    assert signature.parameters["asn"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert signature.parameters["asn"].annotation is typing.SupportsIndex
    assert signature.return_annotation == asyncio.Future[list[str]]
    assert "InternalError" not in namespace  # not an attribute of the module

    namespace = stub_namespace("quessel_background-stubs")
    assert namespace["__all__"] == quessel_background.__all__
    declared = namespace["BackgroundTaskAborted"]
    assert isinstance(declared, type) and declared.__bases__ == (Exception,)

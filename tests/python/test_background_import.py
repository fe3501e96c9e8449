"""`import quessel_background`: the library's second module itself, as loading quessel's
library under that name makes it, with the one class that aborted queries raise.

Each case runs in a fresh interpreter, so that the import it looks at is the first."""

from __future__ import annotations

import pathlib
import shutil
import sys

import pytest

import quessel
from stand_in_registry import Registry, reply
from support import run_child, run_python

# The module as a direct load of quessel's library under the name makes it.
DIRECT = """
import importlib.machinery, importlib.util, sys
library = importlib.util.find_spec("quessel").origin
def direct():
    spec = importlib.util.spec_from_file_location("quessel_background", library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
def same_as_direct(module):
    made = direct()
    assert sorted(vars(module)) == sorted(vars(made)), (sorted(vars(module)), sorted(vars(made)))
    assert module.__name__ == "quessel_background" and module.__doc__ == ""
    assert module.__file__ == library and module.__spec__.origin == library
    assert module.__spec__.name == "quessel_background"
    assert type(module.__loader__) is importlib.machinery.ExtensionFileLoader
    assert module.__spec__.loader is module.__loader__
    assert module.BackgroundTaskAborted is made.BackgroundTaskAborted
"""


@pytest.mark.parametrize("quessel_first", [False, True], ids=["alone", "after-quessel"])
def test_import_gives_the_library_module_itself(quessel_first: bool) -> None:
    result = run_python(DIRECT + f"""
if {quessel_first}:
    import quessel
import quessel_background
assert ("quessel" in sys.modules) == {quessel_first}, "it imported quessel"
same_as_direct(quessel_background)
assert sys.modules["quessel_background"] is quessel_background
assert quessel_background.__all__ == ["BackgroundTaskAborted"]
assert quessel_background.BackgroundTaskAborted.__bases__ == (Exception,)
assert importlib.util.find_spec("quessel_background") is quessel_background.__spec__
print("ok")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_reload_and_import_again_keep_the_one_class() -> None:
    result = run_python(DIRECT + """
import importlib
import quessel_background as first
abort = first.BackgroundTaskAborted
assert importlib.reload(first) is first
same_as_direct(first)
assert first.BackgroundTaskAborted is abort
# Reloaded as any extension module is: quessel's own shows whether its exec step runs again.
import quessel
importlib.reload(quessel)
assert first.__all__ == ["BackgroundTaskAborted"] * len(quessel.__all__), first.__all__

del sys.modules["quessel_background"]
import quessel_background as second
assert second is not first
same_as_direct(second)
assert second.BackgroundTaskAborted is abort
print("ok")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_except_catches_an_aborted_query(registry: Registry) -> None:
    # The registry closes without replying: the task aborts.
    registry.play(64500, reply(close=True))
    result = run_python("""
        import asyncio
        import quessel_background
        import quessel

        async def main():
            try:
                await asyncio.wait_for(quessel.fetch_routes(64500), 20)
            except quessel_background.BackgroundTaskAborted as error:
                print(type(error) is quessel_background.BackgroundTaskAborted, error)

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("True background task aborted: the registry closed the connection "
                             "without replying\n"), result.stderr


def test_no_quessel_to_load_from(tmp_path: pathlib.Path) -> None:
    # The way in alone, with no quessel on the path (-S: no site-packages).
    shutil.copy(pathlib.Path(quessel.__file__).with_name("quessel_background.py"), tmp_path)
    result = run_child(
        [sys.executable, "-S", "-c",
         "import sys\n"
         "try:\n"
         "    import quessel_background\n"
         "except ImportError as error:\n"
         "    print(type(error).__name__, error.name, error, 'quessel_background' in sys.modules)\n"],
        cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("ImportError quessel_background quessel_background is a part of "
                             "quessel's extension module, which was not found False\n")

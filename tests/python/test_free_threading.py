"""On a free-threaded interpreter the lock stays off: both modules declare that they need none."""

from __future__ import annotations

import os
import sys
import sysconfig

import pytest

from support import run_child

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter has the lock (not free-threaded)")
def test_importing_both_modules_leaves_the_lock_off() -> None:
    # A module that does not declare it runs without the lock makes CPython turn the lock on
    # as it is imported, with a RuntimeWarning: -W error makes that warning fail the import.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    result = run_child([sys.executable, "-W", "error", "-c",
                        "import sys\n"
                        "print(sys._is_gil_enabled())\n"
                        "import quessel, quessel_background\n"
                        "print(sys._is_gil_enabled())\n"], env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False\nFalse\n", result.stderr

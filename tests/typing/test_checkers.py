"""mypy and pyright read quessel's types from an installed quessel: in strict mode they accept
a correct program (good.py), and they report exactly the expected errors, by code, in a wrong
one (bad.py).

The checkers run from this interpreter's environment; the quessel they check is the one
installed for QUESSEL_TYPED_PYTHON (default: this interpreter). tools/run-tests points it at
the venv of the installed 3.14 wheel.
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent
TYPED_PYTHON = os.path.abspath(os.environ.get("QUESSEL_TYPED_PYTHON", sys.executable))
BIN = pathlib.Path(sys.executable).parent
EXPECT = re.compile(r"#\s*expect:\s*(\S+)\s+(\S+)\s*$")

# The errors each line of a program should draw, as {(line, code)} per checker.
Expected = dict[str, set[tuple[int, str]]]


def expected(program: pathlib.Path) -> Expected:
    codes: Expected = {"mypy": set(), "pyright": set()}
    for number, line in enumerate(program.read_text().splitlines(), start=1):
        if match := EXPECT.search(line):
            codes["mypy"].add((number, match[1]))
            codes["pyright"].add((number, match[2]))
    return codes


def run(command: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=300)


def mypy(program: pathlib.Path) -> set[tuple[int, str]]:
    result = run([str(BIN / "mypy"), "--strict", "--python-executable", TYPED_PYTHON,
                  "--output", "json", "--cache-dir", str(program.parent / "mypy-cache"),
                  program.name], program.parent)
    assert result.returncode in (0, 1), f"mypy failed:\n{result.stdout}\n{result.stderr}"
    found = set()
    for line in result.stdout.splitlines():
        if not line.startswith("{"):
            continue  # the summary of a clean run
        diagnostic = json.loads(line)
        if diagnostic["severity"] == "error":
            found.add((diagnostic["line"], diagnostic["code"] or diagnostic["message"]))
    return found


def pyright(program: pathlib.Path) -> set[tuple[int, str]]:
    # PYRIGHT_PYTHON_IGNORE_WARNINGS: the wrapper would otherwise ask PyPI for a newer pyright.
    result = subprocess.run(
        [str(BIN / "pyright"), "--outputjson", "--pythonpath", TYPED_PYTHON, program.name],
        cwd=program.parent, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1"))
    assert result.returncode in (0, 1), f"pyright failed:\n{result.stdout}\n{result.stderr}"
    report = json.loads(result.stdout)
    # Warnings count too: a stub found without its module is one.
    return {(d["range"]["start"]["line"] + 1, d.get("rule") or d["message"])
            for d in report["generalDiagnostics"] if d["severity"] in ("error", "warning")}


CHECKERS = {"mypy": mypy, "pyright": pyright}


@pytest.mark.parametrize("program", ["good.py", "bad.py"])
@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_checker_reports_exactly_the_expected_errors(tmp_path: pathlib.Path, checker: str,
                                                     program: str) -> None:
    source = HERE / program
    copy = pathlib.Path(shutil.copy(source, tmp_path))  # away from this checkout's settings
    want = expected(source)[checker]
    assert (program == "good.py") == (not want)
    assert CHECKERS[checker](copy) == want

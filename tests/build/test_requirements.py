"""A configure run with a toolchain that cannot build quessel stops before compiling anything,
with one message that names what is missing and what would do (cmake/QuesselRequirements.cmake).

Runs in the dev root (tools/run-tests): the toolchains that lack something are made from its
own by a compiler wrapper that puts an older standard last on every command line, as an older
compiler's library would be, and an Asio include directory of an older version.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
from dataclasses import dataclass, field

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# A configure run compiles a few probes; far more than that is a hang.
CONFIGURE_LIMIT = 300

COMPILER_NEEDS = "a C++23 compiler and standard library with <format> and <expected>"
COMPILER_WOULD_DO = ("Would do: g++ 13 or newer; clang 19 or newer with libstdc++ 13 or newer; "
                     "or clang 17 or newer with libc++ 17 or newer")
ASIO_NEEDS = "Asio with asio/any_completion_handler.hpp"
ASIO_WOULD_DO = "Would do: standalone Asio 1.28 or newer"


@dataclass
class Case:
    name: str
    compiler: tuple[str, ...] = ("g++",)  # the real compiler, and what the wrapper appends
    asio: str | None = None  # the version of a made-up Asio directory; None: the real one
    any_completion_handler: bool = False  # whether the made-up Asio has that header
    # Patterns that the error message must hold; none: the configure succeeds.
    expected: list[str] = field(default_factory=list)
    entries: int = 1  # the message's entries, one for each missing piece


def lacks(compiler: str, missing: str) -> str:
    return (re.escape(f"{COMPILER_NEEDS}: found {compiler} ") + r"[0-9.]+ \([^)]*\), "
            + re.escape(f"which lacks {missing}."))


CASES = [
    Case("everything_there"),
    Case("libstdcxx_in_cxx20_lacks_expected", compiler=("g++", "-std=c++20"),
         expected=[lacks("GNU", "<expected>"), re.escape(COMPILER_WOULD_DO)]),
    Case("libstdcxx_in_cxx17_lacks_format_and_expected", compiler=("g++", "-std=c++17"),
         expected=[lacks("GNU", "<format> and <expected>"), re.escape(COMPILER_WOULD_DO)]),
    Case("libcxx_in_cxx17_lacks_format_and_expected",
         compiler=("clang++-21", "-stdlib=libc++", "-std=c++17"),
         expected=[lacks("Clang", "<format> and <expected>"), re.escape(COMPILER_WOULD_DO)]),
    Case("asio_without_any_completion_handler", asio="102400",
         expected=[re.escape(f"{ASIO_NEEDS}: found Asio 1.24.0 in ") + r"\S+"
                   + re.escape(", which lacks it."), re.escape(ASIO_WOULD_DO)]),
    Case("asio_older_than_the_fixed_handler", asio="102600", any_completion_handler=True,
         expected=[re.escape(f"{ASIO_NEEDS}: found Asio 1.26.0 in ") + r"\S+"
                   + re.escape(", older than 1.28."), re.escape(ASIO_WOULD_DO)]),
    Case("compiler_and_asio_both_in_one_message", compiler=("g++", "-std=c++17"), asio="102400",
         expected=[lacks("GNU", "<format> and <expected>"), re.escape(COMPILER_WOULD_DO),
                   re.escape(f"{ASIO_NEEDS}: found Asio 1.24.0"), re.escape(ASIO_WOULD_DO)],
         entries=2),
]


def wrapper(tmp: pathlib.Path, compiler: tuple[str, ...]) -> str:
    """The compiler itself, or a script that runs it with the extra flags last."""
    if len(compiler) == 1:
        return compiler[0]
    script = tmp / "cxx"
    script.write_text(f'#!/bin/sh\nexec {compiler[0]} "$@" {" ".join(compiler[1:])}\n')
    script.chmod(0o755)
    return str(script)


def made_up_asio(tmp: pathlib.Path, version: str, any_completion_handler: bool) -> pathlib.Path:
    """An Asio include directory of `version`: its headers are empty, as no probe reads them."""
    include = tmp / "asio-include"
    (include / "asio").mkdir(parents=True)
    (include / "asio.hpp").write_text("#pragma once\n")
    (include / "asio" / "version.hpp").write_text(f"#define ASIO_VERSION {version}\n")
    if any_completion_handler:
        (include / "asio" / "any_completion_handler.hpp").write_text("#pragma once\n")
    return include


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_configure(case: Case, tmp_path: pathlib.Path) -> None:
    command = ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
               f"-DCMAKE_CXX_COMPILER={wrapper(tmp_path, case.compiler)}",
               "-DQUESSEL_BUILD_PYTHON=ON"]
    if case.asio is not None:
        asio = made_up_asio(tmp_path, case.asio, case.any_completion_handler)
        command.append(f"-DASIO_INCLUDE_DIR={asio}")
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "CXXFLAGS", "LDFLAGS")}
    run = subprocess.run(command, capture_output=True, text=True, env=env,
                         timeout=CONFIGURE_LIMIT, check=False)
    shown = f"{' '.join(command)}\nexit status {run.returncode}\nstderr:\n{run.stderr}"
    if not case.expected:
        assert run.returncode == 0, shown
        assert "quessel cannot be built" not in run.stderr, shown
        return
    assert run.returncode != 0, shown
    # One message, from the check, and nothing compiled before it.
    assert run.stderr.count("CMake Error") == 1, shown
    assert not (tmp_path / "build" / "build.ninja").exists(), shown
    text = " ".join(run.stderr.split())  # CMake indents the message's lines
    assert "quessel cannot be built here, for lack of:" in text, shown
    for pattern in case.expected:
        assert re.search(pattern, text), f"no /{pattern}/ in:\n{shown}"
    # Exactly one entry for each missing piece.
    entries = re.findall(r"^\s+- ", run.stderr, re.MULTILINE)
    assert len(entries) == case.entries, shown

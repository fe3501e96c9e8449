"""Every Python example of the README runs as a user would run it, against the demo's sample
registry, and prints what the README shows after it, so that none can go stale. An example
followed by a `pytb` block is one that fails: it must fail with that traceback, whose "  ..."
line stands for the frames between."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import sys
import tempfile

import pytest

from support import HANG_LIMIT, run_child

ROOT = pathlib.Path(__file__).resolve().parents[2]

# quessel's own report of an aborted query, which the README mentions.
ABORT_REPORT = re.compile(r"quessel: background task for AS\d+ aborted: .+")


@dataclasses.dataclass(frozen=True)
class Example:
    line: int  # of its opening fence in README.md
    code: str
    output: str | None  # the text block that follows it, if one does
    traceback: str | None = None  # the pytb block that follows it instead, if one does


def examples() -> list[Example]:
    lines = (ROOT / "README.md").read_text().splitlines()
    found: list[Example] = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```python":
            i += 1
            continue
        start = i
        end = lines.index("```", i + 1)
        code = "\n".join(lines[start + 1:end]) + "\n"
        i = end + 1
        while i < len(lines) and not lines[i].strip():
            i += 1
        output = traceback = None
        if i < len(lines) and lines[i].strip() in ("```text", "```pytb"):
            close = lines.index("```", i + 1)
            block = "\n".join(lines[i + 1:close]) + "\n"
            if lines[i].strip() == "```text":
                output = block
            else:
                traceback = block
            i = close + 1
        found.append(Example(start + 1, code, output, traceback))
    return found


EXAMPLES = examples()


def test_the_readme_has_examples_to_run() -> None:
    # The fence the extraction looks for; an example under another fence would go unrun.
    text = (ROOT / "README.md").read_text()
    assert len(EXAMPLES) == text.count("```python") and len(EXAMPLES) >= 8
    assert "```py\n" not in text
    # A traceback block after prose would be checked by nothing.
    assert text.count("```pytb") == sum(e.traceback is not None for e in EXAMPLES)


def shown_traceback_matches(shown: str, stderr: str) -> bool:
    """True when stderr is the traceback shown: the same first and last lines, and the shown
    lines in between found in it in order ("  ..." matching any frames)."""
    wanted = shown.splitlines()
    got = stderr.splitlines()
    if not got or got[0] != wanted[0] or got[-1] != wanted[-1]:
        return False
    rest = iter(got[1:-1])
    return all(line.strip() == "..." or line in rest for line in wanted[1:-1])


HEAD = "Traceback (most recent call last):"
FRAME = '  File "<string>", line 4, in <module>'


@pytest.mark.parametrize(
    ("stderr", "matches"),
    [
        (f"{HEAD}\n{FRAME}\nRuntimeError: no\n", True),
        (f"{HEAD}\nRuntimeError: no\n", True),
        (f"{HEAD}\n{FRAME}\nTypeError: no\n", False),
        ("RuntimeError: no\n", False),
        ("", False),
    ],
    ids=["frames", "no-frames", "other-error", "no-traceback", "nothing"],
)
def test_a_shown_traceback_is_checked(stderr: str, matches: bool) -> None:
    shown = f"{HEAD}\n  ...\nRuntimeError: no\n"
    assert shown_traceback_matches(shown, stderr) is matches


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line-{e.line}" for e in EXAMPLES])
def test_example(sample_registry, example: Example) -> None:
    env = dict(os.environ)
    env.pop("QUESSEL_WORKER_THREADS", None)
    # Away from the checkout, as a user's program would run.
    with tempfile.TemporaryDirectory() as cwd:
        result = run_child([sys.executable, "-c", example.code], env, HANG_LIMIT * 3, cwd)
    if example.traceback is not None:
        assert result.returncode == 1, result.stderr
        assert result.stdout == ""
        assert shown_traceback_matches(example.traceback, result.stderr), result.stderr
        return
    assert result.returncode == 0, result.stderr
    unexpected = [line for line in result.stderr.splitlines() if not ABORT_REPORT.fullmatch(line)]
    assert not unexpected, result.stderr
    if example.output is not None:
        assert result.stdout == example.output, result.stderr

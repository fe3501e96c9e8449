"""Every Python example of the README runs as a user would run it, against the demo's sample
registry, and prints what the README shows after it, so that none can go stale."""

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
        output = None
        if i < len(lines) and lines[i].strip() == "```text":
            close = lines.index("```", i + 1)
            output = "\n".join(lines[i + 1:close]) + "\n"
            i = close + 1
        found.append(Example(start + 1, code, output))
    return found


EXAMPLES = examples()


def test_the_readme_has_examples_to_run() -> None:
    # The fence the extraction looks for; an example under another fence would go unrun.
    text = (ROOT / "README.md").read_text()
    assert len(EXAMPLES) == text.count("```python") and len(EXAMPLES) >= 8
    assert "```py\n" not in text


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line-{e.line}" for e in EXAMPLES])
def test_example(sample_registry, example: Example) -> None:
    env = dict(os.environ)
    env.pop("QUESSEL_WORKER_THREADS", None)
    # Away from the checkout, as a user's program would run.
    with tempfile.TemporaryDirectory() as cwd:
        result = run_child([sys.executable, "-c", example.code], env, HANG_LIMIT * 3, cwd)
    assert result.returncode == 0, result.stderr
    unexpected = [line for line in result.stderr.splitlines() if not ABORT_REPORT.fullmatch(line)]
    assert not unexpected, result.stderr
    if example.output is not None:
        assert result.stdout == example.output, result.stderr

"""Interpreter exit with queries under way, in fresh processes: with the loop left open, with
it still running, on another thread, on uvloop, at exit itself. Each process exits with its
normal status, prints only what it must and never hangs (every wait is bounded)."""

from __future__ import annotations

import re
import signal
import subprocess
import sys

import pytest

import fault_scenarios as fr
from conftest import uvloop
from support import keep_child_stderr, run_python

# Bounds the wait for each process: a hang fails the test instead of stalling the run.
EXIT_LIMIT = 30.0

HANG_ASNS = [fr.asn_for(fr.HANG, n) for n in range(20)]
GOOD_ASNS = [fr.asn_for(fr.GOOD, n) for n in range(200)]
HUGE_ASNS = [fr.asn_for(fr.HUGE, n) for n in range(3)] * 2
LOOPS = ["asyncio.new_event_loop"] + ["uvloop.new_event_loop"] * (uvloop is not None)


def run(code: str, limit: float = EXIT_LIMIT, **replacements: object):
    for name, value in replacements.items():
        code = code.replace(name, repr(value) if not isinstance(value, str) else value)
    prelude = "import asyncio, sys, threading, time\nimport quessel\n"
    if "uvloop" in code:
        prelude += "import uvloop\n"
    return run_python(prelude + code, timeout=limit)


# The interpreter's own warning about the caller's unclosed loop (shown by a debug build) is
# not what these tests look at.
LOOP_LEFT_OPEN = """
import warnings
warnings.simplefilter("ignore", ResourceWarning)
loop = LOOP_FACTORY()
async def start():
    return [quessel.fetch_routes(asn) for asn in ASNS]
futures = loop.run_until_complete(start())
"""


@pytest.mark.parametrize("loop_factory", LOOPS)
def test_loop_left_open_with_queries_hanging(registry_process, loop_factory: str) -> None:
    result = run(LOOP_LEFT_OPEN + """
time.sleep(0.1)
print("leaving", sum(f.done() for f in futures))
""", LOOP_FACTORY=loop_factory, ASNS=HANG_ASNS)
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving 0\n", "")


@pytest.mark.parametrize("loop_factory", LOOPS)
def test_loop_left_open_while_outcomes_arrive(registry_process, loop_factory: str) -> None:
    # The outcomes are scheduled on the open loop, which never runs again: nothing to print.
    result = run(LOOP_LEFT_OPEN + """
time.sleep(0.3)
print("leaving")
""", LOOP_FACTORY=loop_factory, ASNS=GOOD_ASNS)
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\n", "")


@pytest.mark.parametrize("loop_factory", LOOPS)
def test_exit_from_inside_the_running_loop(registry_process, loop_factory: str) -> None:
    # The good replies are awaited first, so that only hanging queries are under way at the
    # exit: on a slow machine (qemu) a good outcome could otherwise reach the closed loop and
    # be printed, which is the large-reply test's case, not this one's.
    result = run("""
async def main():
    hanging = [quessel.fetch_routes(asn) for asn in HANG]
    await asyncio.gather(*(quessel.fetch_routes(asn) for asn in GOOD))
    sys.exit(3)
with asyncio.Runner(loop_factory=LOOP_FACTORY) as runner:
    runner.run(main())
""", LOOP_FACTORY=loop_factory, HANG=HANG_ASNS, GOOD=GOOD_ASNS)
    assert (result.returncode, result.stdout, result.stderr) == (3, "", "")


@pytest.mark.parametrize("delay", [0.005, 0.02, 0.06])
@pytest.mark.parametrize("loop_factory", LOOPS)
def test_exit_while_large_replies_are_made_into_strings(registry_process, loop_factory: str,
                                                        delay: float) -> None:
    # Pool threads are making the strings of replies still arriving when the interpreter exits.
    result = run("""
async def main():
    futures = [quessel.fetch_routes(asn) for asn in ASNS]
    await asyncio.sleep(DELAY)
    sys.exit(3)
with asyncio.Runner(loop_factory=LOOP_FACTORY) as runner:
    runner.run(main())
""", LOOP_FACTORY=loop_factory, ASNS=HUGE_ASNS, DELAY=delay)
    assert (result.returncode, result.stdout) == (3, "")
    # An outcome that comes after the runner closed the loop, and before the interpreter
    # finalises, is scheduled on a closed loop: that failure is printed, and nothing else.
    closed_loop = (r"Traceback \(most recent call last\):\n(?:  .*\n)+"
                   r"RuntimeError: Event loop is closed\n")
    assert re.fullmatch(f"(?:{closed_loop})*", result.stderr), result.stderr


def test_unhandled_exception_with_queries_hanging(registry_process) -> None:
    result = run("""
async def main():
    futures = [quessel.fetch_routes(asn) for asn in ASNS]
    await asyncio.sleep(0.1)
    raise LookupError("the caller's own failure")
asyncio.run(main())
""", ASNS=HANG_ASNS)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    assert result.stderr.endswith("LookupError: the caller's own failure\n")
    assert result.stderr.count("Traceback") == 1


@pytest.mark.parametrize("attempt", range(4))
@pytest.mark.parametrize("loop_factory", LOOPS)
def test_daemon_thread_loop_still_running_at_exit(registry_process, loop_factory: str,
                                                  attempt: int) -> None:
    # The thread's loop keeps receiving outcomes while the interpreter finalises around it.
    result = run("""
started = threading.Event()
def serve():
    async def main():
        futures = [quessel.fetch_routes(asn) for asn in ASNS]
        started.set()
        while True:
            futures.append(quessel.fetch_routes(ASNS[len(futures) % len(ASNS)]))
            await asyncio.sleep(0.001)
    with asyncio.Runner(loop_factory=LOOP_FACTORY) as runner:
        runner.run(main())
threading.Thread(target=serve, daemon=True).start()
started.wait(10)
time.sleep(0.005 * ATTEMPT)
print("leaving")
""", LOOP_FACTORY=loop_factory, ASNS=GOOD_ASNS + HANG_ASNS, ATTEMPT=attempt)
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\n", "")


def test_non_daemon_thread_is_waited_for_and_gets_its_results(registry_process) -> None:
    result = run("""
def serve():
    async def main():
        return await asyncio.gather(*(quessel.fetch_routes(asn) for asn in ASNS))
    results = asyncio.run(main())
    print("thread got", len(results), "lists")
threading.Thread(target=serve).start()
print("main leaving")
""", ASNS=GOOD_ASNS)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == ["main leaving", "thread got 200 lists"]
    assert result.stderr == ""


@pytest.mark.parametrize("registered", [
    pytest.param("before-the-import", marks=pytest.mark.xfail(
        strict=True, raises=subprocess.TimeoutExpired,
        reason="the module's exit hook, registered at import and so run before handlers "
               "registered earlier, stops every hand-over: the query never ends")),
    "before-the-first-call",
    "after-the-first-call",
])
def test_query_made_by_an_exit_handler(registry_process, registered: str) -> None:
    # The interpreter is not finalising while exit handlers run: a query made there is a
    # query like any other and gets its outcome. Such a process ends in about a second, but
    # the bound leaves room for a loaded machine and qemu; the case that hangs for good needs
    # no more than a few seconds to show it.
    code = """
import asyncio, atexit
async def query():
    import quessel
    return await quessel.fetch_routes(ASN)
def at_exit():
    print("at exit:", asyncio.run(query()) == EXPECTED, flush=True)
if REGISTERED == "before-the-import":
    atexit.register(at_exit)
import quessel
if REGISTERED == "before-the-first-call":
    atexit.register(at_exit)
print("first:", asyncio.run(query()) == EXPECTED, flush=True)
if REGISTERED == "after-the-first-call":
    atexit.register(at_exit)
"""
    for name, value in {"ASN": GOOD_ASNS[0], "EXPECTED": fr.prefixes_of(GOOD_ASNS[0]),
                        "REGISTERED": registered}.items():
        code = code.replace(name, repr(value))
    result = run_python(code, timeout=6 if registered == "before-the-import" else EXIT_LIMIT)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "first: True\nat exit: True\n", "")


@pytest.mark.parametrize("loop_factory", LOOPS)
def test_interrupted_while_queries_hang(registry_process, loop_factory: str) -> None:
    # asyncio's own loop sets no wakeup descriptor for signals (uvloop does): a SIGINT that
    # lands after the loop's last look at the signal flags and before it goes to sleep is seen
    # only when the loop next wakes, and with every query hanging nothing would wake it. The
    # tick wakes it now and then.
    code = """
async def main():
    futures = [quessel.fetch_routes(asn) for asn in ASNS]
    loop = asyncio.get_running_loop()
    def tick():
        loop.call_later(0.1, tick)
    tick()
    print("waiting", flush=True)
    await asyncio.gather(*futures)
with asyncio.Runner(loop_factory=LOOP_FACTORY) as runner:
    runner.run(main())
"""
    for name, value in {"LOOP_FACTORY": loop_factory, "ASNS": repr(HANG_ASNS)}.items():
        code = code.replace(name, value)
    # A suite started in the background (`&` in a script, nohup) passes SIGINT on ignored, and
    # Python then leaves it ignored: the child takes Python's own handler, as an interactive
    # program has. A hang shows where every thread is stuck, instead of a bare time-out.
    prelude = (
        "import faulthandler, signal\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        f"faulthandler.dump_traceback_later({EXIT_LIMIT / 2}, exit=True)\n"
        "import asyncio\nimport quessel\n" + ("import uvloop\n" if "uvloop" in code else ""))
    process = subprocess.Popen([sys.executable, "-c", prelude + code], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    with process:
        first = process.stdout.readline()
        if first == "waiting\n":
            process.send_signal(signal.SIGINT)
        try:
            stdout, stderr = process.communicate(timeout=EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            keep_child_stderr(stderr)
            pytest.fail(f"not ended {EXIT_LIMIT} s after the interrupt; its stderr:\n{stderr}")
    keep_child_stderr(stderr)
    stdout = first + stdout
    # Python ends an uncaught KeyboardInterrupt by the signal itself.
    assert (process.returncode, stdout) == (-signal.SIGINT, "waiting\n"), stderr
    # asyncio's own report: the main task's cancellation, then the interrupt; nothing else.
    assert stderr.startswith("Traceback (most recent call last):\n"), stderr
    assert stderr.endswith("\nKeyboardInterrupt\n"), stderr
    exceptions = {line for line in stderr.splitlines()
                  if line and not line.startswith((" ", "Traceback", "During handling"))}
    assert exceptions <= {"asyncio.exceptions.CancelledError", "KeyboardInterrupt"}, stderr

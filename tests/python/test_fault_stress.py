"""Ten thousand calls through the real module, on several loops and threads at once, against a
registry that misbehaves in every way it can; a share of them cancelled. Afterwards every future
is done as it should be, and the process holds no more descriptors, threads or memory than
before."""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import random
import re
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

import quessel
import fault_scenarios as fr
from conftest import uvloop
from support import SLOWNESS, THREAD_SANITIZER, run_python, thread_count

CALLS = int(os.environ.get("QUESSEL_STRESS_CALLS", "10000"))
# Another seed gives another mix and other moments of cancellation.
SEED = int(os.environ.get("QUESSEL_STRESS_SEED", "20240605"))
WARM_UP_CALLS = 2000
IN_FLIGHT_PER_LOOP = 100
CANCEL_SHARE = 0.25
HUGE_SHARE = 0.005
FEW_ASES = 12
ORDINARY_SCENARIOS = [scenario for scenario in fr.SCENARIOS if scenario not in fr.HUGE_SCENARIOS]
HANG_TIME_LIMIT = 0.05
# Only to catch a hang: the run takes a fraction of this.
WALL_LIMIT = 240.0 * SLOWNESS
MAX_BLOCKING_THREADS = 512
# What the C allocator has handed out must come back almost exactly (seen: 0.6 MiB more, most
# of it the test's own; a leak of 200 bytes a call would not pass). It is counted when the
# blocking pool's threads have gone (they leave after 10 s idle), since each keeps some state
# of its own until then (seen: 10-30 KiB, the resolver's among it); threads that stay anyway
# are allowed that much. The resident size also keeps what the allocators hold on to after
# the run's peak (seen: 16-31 MiB), so its bound only catches gross leaks, such as a reader's
# buffer per call (80 MiB).
MALLOC_SLACK = 2 << 20
MALLOC_PER_POOL_THREAD = 64 << 10
POOL_IDLE_LIMIT = 30.0
RSS_SLACK = 64 << 20
# A free-threaded interpreter's allocator (mimalloc) keeps much of what its threads freed: there
# the resident size is bounded by a control run (below), the same run without quessel in a child
# of the same interpreter, and RSS_SLACK covers the difference.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Half the loops are uvloop's where there is uvloop. QUESSEL_STRESS_LOOPS sets how many loops
# (make tsan runs 8).
LOOPS = int(os.environ.get("QUESSEL_STRESS_LOOPS", "4" if uvloop is not None else "3"))
LOOP_FACTORIES = [asyncio.new_event_loop if uvloop is None or k < LOOPS // 2
                  else uvloop.new_event_loop for k in range(LOOPS)]


def runtime_workers() -> int:
    return int(os.environ.get("QUESSEL_WORKER_THREADS") or len(os.sched_getaffinity(0)) or 1)


def native_threads() -> int:
    """Threads that Python does not know of: the runtime's workers and its pool."""
    return thread_count() - threading.active_count()


def pool_gone() -> None:
    """Waits (bounded) until only the runtime's workers are left."""
    deadline = time.monotonic() + POOL_IDLE_LIMIT
    while native_threads() > runtime_workers() and time.monotonic() < deadline:
        time.sleep(0.1)


def descriptor_count() -> int:
    return len(os.listdir("/proc/self/fd")) - 1  # the listing's own


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def malloc_in_use() -> int:
    """Bytes that the C allocator has handed out and not had back, in every arena: unlike the
    resident size, this does not depend on how the allocator keeps what was freed."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libclang_rt.asan" in maps.read()


def release_free_memory() -> None:
    """Hands memory that is free in the allocator back to the system, so that what stays is
    what is still in use."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


class Call:
    """One call: its AS, how the caller ends it, its future and what the caller saw."""

    __slots__ = ("asn", "cancel_after", "cancel_how", "future", "seen")

    def __init__(self, asn: int, cancel_after: float | None, cancel_how: str) -> None:
        self.asn = asn
        self.cancel_after = cancel_after
        self.cancel_how = cancel_how
        self.future: asyncio.Future | None = None
        self.seen: object = None


def plan_calls(rng: random.Random, count: int) -> list[Call]:
    calls = []
    for _ in range(count):
        # Replies of over a megabyte are rare, as they are in a registry.
        scenario = rng.choice(fr.HUGE_SCENARIOS if rng.random() < HUGE_SHARE else ORDINARY_SCENARIOS)
        # Large replies come from a few ASes, so that checking them stays cheap.
        few = scenario in (fr.LARGE, *fr.HUGE_SCENARIOS)
        asn = fr.asn_for(scenario, rng.randrange(FEW_ASES if few else 1 << 20))
        cancel_after = rng.uniform(0, 0.02) if rng.random() < CANCEL_SHARE else None
        calls.append(Call(asn, cancel_after, rng.choice(("timeout", "future"))))
    return calls


async def make_call(call: Call, limit: asyncio.Semaphore) -> None:
    async with limit:
        loop = asyncio.get_running_loop()
        call.future = future = quessel.fetch_routes(call.asn)
        try:
            if fr.scenario_of(call.asn) == fr.HANG:
                async with asyncio.timeout(HANG_TIME_LIMIT):
                    await future
            elif call.cancel_after is not None and call.cancel_how == "timeout":
                async with asyncio.timeout(call.cancel_after):
                    await future
            else:
                if call.cancel_after is not None:
                    loop.call_later(call.cancel_after, future.cancel)
                await future
        except BaseException as error:  # what the caller saw, checked against the future
            call.seen = type(error)
        else:
            call.seen = list


def drive(calls: list[Call], factory, reports: list, failures: list) -> None:
    async def main() -> None:
        asyncio.get_running_loop().set_exception_handler(
            lambda _, context: reports.append(context))
        limit = asyncio.Semaphore(IN_FLIGHT_PER_LOOP)
        await asyncio.gather(*(make_call(call, limit) for call in calls))

    try:
        with asyncio.Runner(loop_factory=factory) as runner:
            runner.run(main())
    except BaseException as error:
        failures.append(error)


def check_call(call: Call) -> None:
    future = call.future
    assert future is not None and future.done(), call.asn
    expected = fr.expected_outcome(call.asn)
    if future.cancelled():
        assert expected is None or call.cancel_after is not None, call.asn
        assert call.seen in (asyncio.CancelledError, TimeoutError), (call.asn, call.seen)
        return
    assert expected is not None, f"AS{call.asn} hangs, yet its future completed"
    # A cancellation that comes just as the future completes still reaches the awaiting task.
    allowed = {list if expected.prefixes is not None else expected.error}
    if call.cancel_after is not None:
        allowed |= {asyncio.CancelledError, TimeoutError}
    seen = call.seen.__name__ if isinstance(call.seen, type) and issubclass(
        call.seen, Exception) and call.seen is not TimeoutError else call.seen
    assert seen in allowed, (call.asn, call.seen)
    error = future.exception()
    if expected.prefixes is not None:
        assert error is None, (call.asn, error)
        result = future.result()
        assert type(result) is list and result == expected.prefixes, call.asn
    else:
        assert error is not None, call.asn
        assert type(error).__name__ == expected.error, (call.asn, error)
        assert error.args == (expected.message,), (call.asn, error.args)
        if expected.error == "ConnectionError":
            assert type(error) is ConnectionError
        else:
            assert type(error).__module__ == "quessel_background"


class Run:
    """Calls shared out over one thread per loop factory, each thread with its own loop."""

    def __init__(self, calls: list[Call]) -> None:
        self.calls = calls
        self.reports: list = []
        self.failures: list = []
        self.most_threads = 0
        self.elapsed = 0.0

    def __call__(self) -> Run:
        n = len(LOOP_FACTORIES)
        drivers = [threading.Thread(target=drive, args=(self.calls[i::n], factory, self.reports,
                                                        self.failures))
                   for i, factory in enumerate(LOOP_FACTORIES)]
        started = time.monotonic()
        for driver in drivers:
            driver.start()
        while any(driver.is_alive() for driver in drivers):
            self.most_threads = max(self.most_threads, native_threads())
            if time.monotonic() - started > WALL_LIMIT:
                pytest.fail("the calls did not all end: something hangs")
            drivers[0].join(0.05)
        for driver in drivers:
            driver.join()
        self.elapsed = time.monotonic() - started
        return self


# The control: this module's own warm-up and run, the same calls on the same loops, in a child of
# the same interpreter where a stand-in takes quessel's place. It completes each call as quessel
# does, from another thread through the loop's call_soon_threadsafe, with the same outcome; its
# lists are made in steps of a few thousand fresh strings, each step on a thread of its own, as
# quessel's pool threads make them in steps each attached with a thread state of its own. The
# resident size grown is measured as the test measures its own.
CONTROL = """
import asyncio, random, sys, threading, types
sys.path.insert(0, {tests!r})
import fault_scenarios as fr
STEP = 4096

def made_list(asn):
    prefixes, made = fr.prefixes_of(asn), []
    for start in range(0, len(prefixes), STEP):
        step = threading.Thread(target=lambda: made.extend(
            " ".join(prefixes[start:start + STEP]).split()))
        step.start()
        step.join()
    return made

def fetch_routes(asn):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    outcome = fr.expected_outcome(asn)
    if outcome is None:
        return future  # a hang: only cancelling ends it
    def complete():
        if outcome.prefixes is not None:
            how, what = future.set_result, made_list(asn)
        else:
            how, what = future.set_exception, ConnectionError(outcome.message)
        loop.call_soon_threadsafe(lambda: future.done() or how(what))
    threading.Thread(target=complete).start()
    return future

sys.modules["quessel"] = types.SimpleNamespace(fetch_routes=fetch_routes)
import test_fault_stress as stress

warm = stress.Run(stress.plan_calls(random.Random(1), stress.WARM_UP_CALLS))()
assert warm.failures == [], warm.failures
del warm
for n in range(stress.FEW_ASES):
    for huge in fr.HUGE_SCENARIOS:
        fr.expected_outcome(fr.asn_for(huge, n))
stress.release_free_memory()
before = stress.rss()
run = stress.Run(stress.plan_calls(random.Random(stress.SEED), stress.CALLS))()
assert run.failures == [], run.failures
del run
stress.release_free_memory()
print(stress.rss() - before)
"""


def control_rss_growth() -> int:
    """Resident memory that a child of this interpreter keeps after the same run without
    quessel."""
    code = CONTROL.format(tests=os.path.dirname(os.path.abspath(__file__)))
    result = run_python(textwrap.dedent(code), timeout=240.0)
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


@pytest.mark.timeout(WALL_LIMIT + 60)
def test_ten_thousand_calls_against_a_faulty_registry(registry_process, capfd) -> None:
    server = registry_process
    # Warm-up, the same mix the same way: the runtime exists, every worker has made its
    # own poller descriptors, the pool has grown, the loop types are imported. Only what
    # the run adds is counted after this.
    warm = Run(plan_calls(random.Random(1), WARM_UP_CALLS))()
    assert warm.failures == []
    for call in warm.calls:
        check_call(call)
    del warm, call
    # The expected outcomes of every huge reply the run may ask for, made now: they are
    # kept, and would otherwise count as memory the run added.
    for n in range(FEW_ASES):
        for huge in fr.HUGE_SCENARIOS:
            fr.expected_outcome(fr.asn_for(huge, n))
    # A sanitizer's allocator (the address sanitizer's quarantine of freed memory, the thread
    # sanitizer's shadow and its own allocator) counts nothing here.
    counting_memory = not (under_address_sanitizer() or THREAD_SANITIZER)
    if counting_memory:
        pool_gone()
    release_free_memory()
    capfd.readouterr()
    descriptors_before = descriptor_count()
    rss_before, malloc_before, threads_before = rss(), malloc_in_use(), native_threads()
    stats_before = server.stats()

    run = Run(plan_calls(random.Random(SEED), CALLS))()
    calls, reports, failures = run.calls, run.reports, run.failures
    most_threads, elapsed = run.most_threads, run.elapsed
    assert failures == []
    assert reports == []
    for call in calls:
        check_call(call)
    # The blocking pool may grow to its limit while the calls run, never beyond.
    assert most_threads <= runtime_workers() + MAX_BLOCKING_THREADS

    deadline = time.monotonic() + 20
    while (stats := server.stats())["open"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stats["open"] == 0, "the client left connections open"
    assert stats["malformed"] == 0
    # A scenario no call has asked for yet is not among the counts.
    added = {name: stats[name] - stats_before.get(name, 0) for name in stats if name != "errors"}
    cancelled = sum(call.future.cancelled() for call in calls)
    assert added["closed_before_query"] <= cancelled
    # A call cancelled early may never have connected, or sent its query; every call that
    # completed did both.
    assert added["connections"] <= len(calls)
    for scenario in fr.SCENARIOS:
        of_scenario = [call for call in calls if fr.scenario_of(call.asn) == scenario]
        completed = sum(not call.future.cancelled() for call in of_scenario)
        assert completed <= added.get(scenario, 0) <= len(of_scenario), scenario
    # The client closed every connection that hung, once it was cancelled, and every one
    # whose first line never ended, while the registry was still sending it.
    assert added["hangs_closed_by_client"] == added.get(fr.HANG, 0)
    assert added["endless_lines_cut_off"] == added.get(fr.ENDLESS_FIRST_LINE, 0)

    # Cancelled calls close their sockets on the runtime's own time: give them a moment.
    deadline = time.monotonic() + 20
    while descriptor_count() > descriptors_before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert descriptor_count() == descriptors_before
    assert native_threads() <= runtime_workers() + MAX_BLOCKING_THREADS

    # Each abort is reported on standard error once, and nothing else is written there.
    err = capfd.readouterr().err
    reported = re.findall(r"^quessel: background task for AS(-?\d+) aborted: (.*)$", err,
                          re.MULTILINE)
    assert len(reported) == len(err.splitlines()), err[:2000]
    aborted = {call.asn for call in calls
               if not call.future.cancelled() and call.future.exception() is not None
               and type(call.future.exception()).__module__ == "quessel_background"}
    reported_asns = {int(asn) for asn, _ in reported}
    assert {text for _, text in reported} <= {fr.ABORT_TEXT.removeprefix(fr.ABORT_PREFIX)}
    assert aborted <= reported_asns
    assert all(fr.scenario_of(asn) == fr.CLOSE_BEFORE_REPLY for asn in reported_asns)

    outcome_counts = {
        "cancelled": cancelled,
        "closed before the query": added["closed_before_query"],
        "lists": sum(call.seen is list for call in calls),
    }
    del run, calls, of_scenario, aborted, err, reported, reported_asns
    if counting_memory:
        pool_gone()
    release_free_memory()
    grown, malloc_grown = rss() - rss_before, malloc_in_use() - malloc_before
    more_pool_threads = max(0, native_threads() - threads_before)
    # A debug interpreter or asyncio's debug mode keeps much more per object.
    bounding_rss = counting_memory and not (hasattr(sys, "gettotalrefcount")
                                            or sys.flags.dev_mode)
    kept = control_rss_growth() if bounding_rss and FREE_THREADED else 0
    with capfd.disabled():
        print(f"\n{CALLS} calls (seed {SEED}) on {len(LOOP_FACTORIES)} loops in "
              f"{elapsed:.1f} s; {outcome_counts}; at most {most_threads} runtime threads; "
              f"resident memory grew by {grown / 2**20:.1f} MiB"
              f"{f' (without quessel: {kept / 2**20:.1f} MiB)' if kept else ''}, memory in use "
              f"by {malloc_grown / 2**20:.2f} MiB with {more_pool_threads} more pool threads",
              file=sys.stderr)
    if not counting_memory:
        return
    allowed = MALLOC_SLACK + MALLOC_PER_POOL_THREAD * more_pool_threads
    assert malloc_grown <= allowed, f"{malloc_grown} more bytes in use"
    if bounding_rss:
        assert grown <= kept + RSS_SLACK, (f"resident memory grew by {grown / 2**20:.1f} MiB "
                                           f"(the control run without quessel: "
                                           f"{kept / 2**20:.1f} MiB)")

"""A process forked after its first query: the child makes a runtime of its own.

Each case runs in a fresh interpreter that forks; every child ends with an exit status the
parent checks, and every wait is bounded, so a child that hangs fails the case. (Left out of
make tsan's run on the sanitized free-threaded interpreter: ThreadSanitizer stops a child that
starts threads after a multi-threaded fork.)
"""

from __future__ import annotations

import inspect
import json

from conftest import answer_by_asn, prefixes_of
from stand_in_registry import Pause, Registry, Script
from support import HANG_LIMIT, run_python


def answer_late(asn: int) -> Script:
    """The same answers after half a second: the queries are still under way at the fork."""
    return Script(Pause(0.5), *answer_by_asn(asn).steps)


# The helpers of every case. `fork(child)` runs `child()` in a forked child, which exits with 0
# when it returned true, by `leave`: as a process normally does, exit handlers included, or
# at once (os._exit); `wait_children` gives each child's exit status, or "hung" for one that
# was still running at the limit.
PRELUDE = f"""
import asyncio, json, os, signal, sys, time, traceback, warnings
import quessel

{inspect.getsource(prefixes_of)}
async def fetch(asn):
    return await asyncio.wait_for(quessel.fetch_routes(asn), {HANG_LIMIT})

async def fetch_many(asns):
    return await asyncio.gather(*(fetch(asn) for asn in asns))

def queries_work(first=64500, count=20):
    asns = range(first, first + count)
    return asyncio.run(fetch_many(asns)) == [prefixes_of(asn) for asn in asns]

def fork(child, leave=sys.exit):
    sys.stdout.flush()
    sys.stderr.flush()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
        pid = os.fork()
    if pid != 0:
        return pid
    status = 2
    try:
        status = 0 if child() else 3
    except SystemExit:  # a child forked in there, leaving
        raise
    except BaseException:
        traceback.print_exc()
    sys.stderr.flush()
    leave(status)

def wait_children(pids, limit={HANG_LIMIT}):
    deadline = time.monotonic() + limit
    statuses = {{}}
    while len(statuses) < len(pids) and time.monotonic() < deadline:
        for pid in pids:
            if pid not in statuses:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    for pid in pids:
        if pid not in statuses:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            statuses[pid] = "hung"
    return [statuses[pid] for pid in pids]
"""


def run_forking(code: str, env: dict[str, str] | None = None) -> dict[str, object]:
    """Runs `code` after the helpers; it prints one JSON report, which is returned."""
    result = run_python(PRELUDE + code, env=env, timeout=3 * HANG_LIMIT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_children_forked_after_queries_query(registry: Registry) -> None:
    registry.default = answer_by_asn
    report = run_forking("""
def child():
    # A child of a child that queried starts afresh too.
    ok = queries_work(64600) and queries_work(64700)
    grandchild = fork(lambda: queries_work(64800))
    return ok and wait_children([grandchild]) == [0]

before = queries_work()
children = [fork(child) for _ in range(3)]
statuses = wait_children(children)
print(json.dumps({"before": before, "children": statuses, "after": queries_work(64900)}))
""")
    assert report == {"before": True, "children": [0, 0, 0], "after": True}


def test_queries_in_flight_at_the_fork(registry: Registry) -> None:
    registry.default = answer_late
    report = run_forking("""
async def start(asns):
    return [quessel.fetch_routes(asn) for asn in asns]

def child():
    # The parent's queries stay pending here: their outcomes go to the parent alone.
    ok = queries_work(64600)
    return ok and not any(future.done() for future in in_flight)

assert queries_work(64500, 1)
loop = asyncio.new_event_loop()
asns = range(64700, 64720)
in_flight = loop.run_until_complete(start(asns))
# The children leave at once: a child's copy of the parent's loop, closed at its exit, would
# take the parent's self-pipe out of the epoll instance they share.
children = [fork(child, leave=os._exit) for _ in range(2)]
results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*in_flight), 20))
loop.close()
print(json.dumps({"children": wait_children(children),
                  "in flight": results == [prefixes_of(asn) for asn in asns],
                  "after": queries_work(64800)}))
""")
    assert report == {"children": [0, 0], "in flight": True, "after": True}


def test_forks_while_a_loop_thread_keeps_querying(registry: Registry) -> None:
    # The parent's workers and hand-over threads are busy at every fork, and may hold their
    # locks at that moment: a child must never wait for them.
    registry.default = answer_by_asn
    report = run_forking("""
import threading
stop = threading.Event()
rounds = []

def keep_querying():
    while not stop.is_set():
        rounds.append(queries_work(64500, 50))

assert queries_work()
querying = threading.Thread(target=keep_querying)
querying.start()
children = []
for i in range(8):
    time.sleep(0.02)
    children.append(fork(lambda: queries_work(64600 + 100 * i)))
statuses = wait_children(children)
stop.set()
querying.join(20)
print(json.dumps({"children": statuses, "parent rounds": bool(rounds) and all(rounds),
                  "after": queries_work(65500)}))
""")
    assert report == {"children": [0] * 8, "parent rounds": True, "after": True}


def test_fork_pool_workers_query_after_the_parent(registry: Registry) -> None:
    registry.default = answer_by_asn
    report = run_forking("""
import multiprocessing

def work(asn):
    return asyncio.run(fetch(asn))

before = queries_work()
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
    with multiprocessing.get_context("fork").Pool(3) as pool:
        asns = range(64600, 64630)
        results = pool.map_async(work, asns).get(timeout=20)
print(json.dumps({"before": before, "workers": results == [prefixes_of(a) for a in asns],
                  "after": queries_work(64700)}))
""")
    assert report == {"before": True, "workers": True, "after": True}


def test_child_closes_the_runtime_descriptors(registry: Registry) -> None:
    registry.default = answer_by_asn
    report = run_forking("""
def descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if not target.startswith("/proc/"):  # the listing's own descriptor
            found[int(name)] = target
    return found

before = descriptors()
assert queries_work()
at_fork = descriptors()
runtime = {fd: target for fd, target in at_fork.items() if fd not in before}

def child():
    kept = descriptors()
    # Everything else the parent had open is still open here.
    ok = kept == {fd: t for fd, t in at_fork.items() if fd not in runtime}
    return ok and queries_work(64600)

status = wait_children([fork(child)])
print(json.dumps({"runtime": sorted(runtime.values()), "child": status,
                  "after": queries_work(64700)}))
""", env={"QUESSEL_WORKER_THREADS": "2"})
    assert report == {
        "runtime": ["anon_inode:[eventfd]"] * 2 + ["anon_inode:[eventpoll]"] * 2
                   + ["anon_inode:[timerfd]"] * 2,
        "child": [0],
        "after": True,
    }

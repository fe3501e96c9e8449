"""Where the time of one quessel query goes. Runs inside the benchmark namespace (tools/bench
--profile starts it there, with the fixture server):

    python bench/profile_query.py timeline [--queries N]
    python bench/profile_query.py callgrind [--queries N]

timeline: N sequential queries on each loop, with a loop subclass that stamps the hand-over's
call_soon_threadsafe (on the hand-over thread) and the completer (on the loop thread). Prints
the median of each step: the entry on the caller's thread; the worker, the wait for a pool
thread and the hand-over up to call_soon_threadsafe; that call; the loop's wake-up until the
completer runs; the completer until the awaiting coroutine resumes.

callgrind: instruction counts per query and per thread, from two runs under valgrind's
callgrind (warm-up only, then warm-up and N queries), with the functions that cost the most
on each kind of thread. Instruction counts do not move with a noisy machine; wall times do.
"""

import argparse
import asyncio
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from run import FixtureServer  # noqa: E402

ns = time.perf_counter_ns


def traced_loop_class(base):
    class TracedLoop(base):
        marks = {}

        def call_soon_threadsafe(self, callback, *args, context=None):
            TracedLoop.marks["cst_in"] = ns()

            def completer(*a):
                TracedLoop.marks["completer"] = ns()
                return callback(*a)

            handle = super().call_soon_threadsafe(completer, *args, context=context)
            TracedLoop.marks["cst_out"] = ns()
            return handle

    return TracedLoop


async def timed_queries(fetch, marks, n):
    for i in range(20):
        await fetch(1 + i)
    steps = {k: [] for k in ("entry", "to_handover", "call_soon_threadsafe", "loop_wakeup", "resume", "total")}
    for i in range(n):
        marks.clear()
        t0 = ns()
        fut = fetch(1 + i % 1000)
        t1 = ns()
        await fut
        t3 = ns()
        steps["entry"].append(t1 - t0)
        steps["to_handover"].append(marks["cst_in"] - t1)
        # The loop may resume the caller before the hand-over thread gets back from the call.
        if "cst_out" in marks:
            steps["call_soon_threadsafe"].append(marks["cst_out"] - marks["cst_in"])
        steps["loop_wakeup"].append(marks["completer"] - marks["cst_in"])
        steps["resume"].append(t3 - marks["completer"])
        steps["total"].append(t3 - t0)
    return {k: statistics.median(v) / 1000 for k, v in steps.items()}


def timeline(args):
    import quessel

    loops = [("stdlib loop", asyncio.SelectorEventLoop)]
    try:
        import uvloop

        loops.append(("uvloop", uvloop.Loop))
    except ImportError:
        pass
    print(f"median µs per step over {args.queries} sequential queries "
          "(to_handover: worker, wait for a pool thread, list; loop_wakeup counts from the start of call_soon_threadsafe)")
    for name, base in loops:
        cls = traced_loop_class(base)
        with asyncio.Runner(loop_factory=cls) as runner:
            r = runner.run(timed_queries(quessel.fetch_routes, cls.marks, args.queries))
        print(f"  {name:12s} " + "  ".join(f"{k} {v:7.1f}" for k, v in r.items()))


async def child_queries(n):
    import quessel

    for i in range(20):
        await quessel.fetch_routes(1 + i)
    for i in range(n):
        await quessel.fetch_routes(1 + i % 1000)


# Parts of a query, by the function whose inclusive cost stands for them, on each kind of
# thread. The first matching line of callgrind_annotate's inclusive listing is the outermost.
PARTS = {
    "main": [("entry: fetch_routes()", "fetch_routes(_object*"),
             ("completer (set_result)", "completer_call("),
             ("done callback", "done_callback_call(")],
    "worker": [("reply parsing: split_white_space", "split_white_space("),
               ("hand_over: queue and pool.spawn", "BlockingPool::spawn")],
    "pool": [("hand-over: drain()", "::drain()"),
             ("  of which attach (PyGILState_Ensure)", "PyGILState_Ensure"),
             ("  of which Python calls (cancelled, call_soon_threadsafe)", "PyObject_VectorcallMethod"),
             ("name resolution: getaddrinfo", "getaddrinfo.c:getaddrinfo")],
}


def annotate(path):
    """(total instructions, {part label: inclusive instructions}, kind of thread)."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          capture_output=True, text=True).stdout
    total = 0
    lines = []
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([\d. %]+\)\s+(.*)", line)
        if not m:
            continue
        cost, name = int(m.group(1).replace(",", "")), m.group(2)
        if name == "PROGRAM TOTALS":
            total = cost
        else:
            lines.append((cost, name))
    if re.search(r"-0*1$", path):
        kind = "main"
    elif any(c > total // 2 and "BlockingPool::run_thread()" in n for c, n in lines):
        kind = "pool"
    elif any("io_context" in n or "scheduler::run" in n for _, n in lines):
        kind = "worker"
    else:
        kind = "other"
    parts = {}
    for label, pattern in PARTS.get(kind, []):
        parts[label] = next((c for c, n in lines if pattern in n), 0)
    return total, parts, kind


def run_costs(pattern):
    """{kind: {"total": n, part: n, ...}} summed over the thread files of one run."""
    out = {}
    for path in sorted(glob.glob(pattern)):
        if not re.search(r"-\d+$", path):
            continue  # the file of the whole process, empty with --separate-threads
        total, parts, kind = annotate(path)
        k = out.setdefault(kind, {"total": 0, "threads": 0})
        k["total"] += total
        k["threads"] += 1
        for label, cost in parts.items():
            k[label] = k.get(label, 0) + cost
    return out


def callgrind(args):
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed")
    out_dir = os.path.join(args.build_dir, "callgrind")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    costs = {}
    for n in (0, args.queries):
        cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out_dir}/q{n}.%p",
               sys.executable, os.path.abspath(__file__), "child", "--queries", str(n)]
        p = subprocess.run(cmd, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit(f"callgrind run failed: {p.stderr[-2000:]}")
        costs[n] = run_costs(f"{out_dir}/q{n}.*")
    n = args.queries
    print(f"instructions per query: (run with {n} queries - run with none) / {n}, after 20 warm-up queries")
    for kind in ("main", "worker", "pool", "other"):
        a, b = costs[0].get(kind, {}), costs[n].get(kind, {})
        if not b:
            continue
        print(f"  {kind} threads ({b['threads']}): {(b['total'] - a.get('total', 0)) / n:10,.0f}")
        for label, _ in PARTS.get(kind, []):
            print(f"      {label:58s} {(b.get(label, 0) - a.get(label, 0)) / n:10,.0f}")
    print(f"callgrind files (callgrind_annotate --inclusive=yes FILE): {out_dir}/q{n}.*")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["timeline", "callgrind", "child"])
    ap.add_argument("--queries", type=int, default=None)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--port", type=int, default=43)
    ap.add_argument("--server-threads", type=int, default=0)
    args = ap.parse_args()
    if args.mode == "child":
        asyncio.run(child_queries(args.queries or 0))
        return
    args.queries = args.queries or (2000 if args.mode == "timeline" else 200)
    server = FixtureServer(args, dict(per_as=2, max_as=999_999, big_as=1_000_000, big_count=1000))
    try:
        (timeline if args.mode == "timeline" else callgrind)(args)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

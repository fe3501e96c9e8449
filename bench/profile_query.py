"""Where the time of one quessel query goes. Runs inside the benchmark namespace (tools/bench
--profile starts it there, with the fixture server):

    python bench/profile_query.py timeline [--queries N]
    python bench/profile_query.py load [--queries N] [--in-flight M]
    python bench/profile_query.py callgrind [--queries N]
    python bench/profile_query.py trace [--queries N]

timeline: N sequential queries on each loop, with a loop subclass that stamps the hand-over's
call_soon_threadsafe (on the hand-over thread) and the completer (on the loop thread). Prints
the median of each step: the entry on the caller's thread; the worker, the wait for a pool
thread and the hand-over up to call_soon_threadsafe; that call; the loop's wake-up until the
completer runs; the completer until the awaiting coroutine resumes.

load: the same stamps with N queries and M in flight (scenario b), and the time at which the
fixture server answered each AS, so that the wait of an outcome before its hand-over shows.

trace: kernel timestamps of each query's system calls and wake-ups (tracefs), step by step.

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


class StampingLoops:
    """Loop classes whose call_soon_threadsafe stamps the future it completes: the hand-over's
    call, then the completer's run on the loop."""

    @staticmethod
    def make(base):
        class Stamping(base):
            def call_soon_threadsafe(self, callback, *args, context=None):
                future = args[0] if args else None
                if future is not None:
                    future._bench_handover = ns()

                def completer(*a):
                    if future is not None:
                        future._bench_completer = ns()
                    return callback(*a)

                return super().call_soon_threadsafe(completer, *args, context=context)

        return Stamping


async def loaded_queries(n, in_flight, reply_log):
    import quessel

    for i in range(20):
        await quessel.fetch_routes(1 + i)
    rows = []
    indexes = iter(range(n))

    async def worker():
        for i in indexes:
            asn = 1 + i % 100_000
            t0 = ns()
            fut = quessel.fetch_routes(asn)
            await fut
            rows.append((asn, t0, fut._bench_handover, fut._bench_completer, ns()))

    t = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    qps = n / (time.perf_counter() - t)
    reader, writer = await asyncio.open_connection("127.0.0.1", 43)
    writer.write(b"!dump\n")
    await reader.readline()
    writer.close()
    with open(reply_log) as f:
        answered = dict(map(int, line.split()) for line in f)
    steps = {"call -> fixture answers": [], "fixture answers -> hand-over's call_soon_threadsafe": [],
             "call_soon_threadsafe -> completer on the loop": [], "completer -> caller resumes": [], "total": []}
    for asn, t0, handover, completer, t3 in rows:
        if asn in answered:
            steps["call -> fixture answers"].append(answered[asn] - t0)
            steps["fixture answers -> hand-over's call_soon_threadsafe"].append(handover - answered[asn])
        steps["call_soon_threadsafe -> completer on the loop"].append(completer - handover)
        steps["completer -> caller resumes"].append(t3 - completer)
        steps["total"].append(t3 - t0)
    return qps, steps


def load(args):
    import quessel  # noqa: F401

    loops = [("stdlib loop", asyncio.SelectorEventLoop)]
    try:
        import uvloop

        loops.append(("uvloop", uvloop.Loop))
    except ImportError:
        pass
    log = os.path.join(args.build_dir, "reply-log.txt")
    for name, base in loops:
        with asyncio.Runner(loop_factory=StampingLoops.make(base)) as runner:
            qps, steps = runner.run(loaded_queries(args.queries, args.in_flight, log))
        print(f"{name}: {args.queries} queries, {args.in_flight} in flight: {qps:,.0f} queries/s; µs per step:")
        for step, v in steps.items():
            v.sort()
            print(f"  {step:55s} median {statistics.median(v) / 1000:9.1f}  p90 {v[len(v) * 9 // 10] / 1000:9.1f}")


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
    "worker": [("reply parsing: split", "white_space("),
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
    elif any(c > total // 2 and "BlockingPool::run_thread(" in n for c, n in lines):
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


TRACEFS = "/sys/kernel/tracing"
TRACED_SYSCALLS = ["connect", "sendto", "recvfrom", "read", "write", "epoll_wait", "epoll_pwait",
                   "futex", "close", "openat", "socket", "getsockopt", "setsockopt", "shutdown"]


def tracefs_write(name, value):
    with open(os.path.join(TRACEFS, name), "w") as f:
        f.write(value)


async def traced_child_queries(n, go, marker):
    import quessel

    for i in range(20):
        await quessel.fetch_routes(1 + i)
    with open(go + ".ready", "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(go):
        await asyncio.sleep(0.01)
    with open(marker, "w") as mark:
        for i in range(n):
            mark.write(f"Q start {i}\n")
            mark.flush()
            await quessel.fetch_routes(1 + i % 1000)
            mark.write(f"Q end {i}\n")
            mark.flush()


def trace(args):
    """Kernel timestamps of the system calls and wake-ups of each query's threads (tracefs)."""
    if not os.path.exists(os.path.join(TRACEFS, "trace_marker")):
        raise SystemExit(f"tracefs is not mounted at {TRACEFS} (mount -t tracefs nodev {TRACEFS})")
    out_dir = os.path.join(args.build_dir, "trace")
    os.makedirs(out_dir, exist_ok=True)
    go = os.path.join(out_dir, "go")
    for f in (go, go + ".ready"):
        if os.path.exists(f):
            os.remove(f)
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "trace-child", "--queries", str(args.queries),
                              "--go", go])
    while not os.path.exists(go + ".ready"):
        time.sleep(0.01)
    time.sleep(0.05)
    pids = " ".join(os.listdir(f"/proc/{child.pid}/task"))
    tracefs_write("tracing_on", "0")
    tracefs_write("trace", "")
    tracefs_write("trace_clock", "mono")
    tracefs_write("buffer_size_kb", "65536")
    tracefs_write("options/event-fork", "1")
    tracefs_write("set_event_pid", pids)
    tracefs_write("set_event", "")
    events = [f"syscalls:sys_{d}_{c}" for c in TRACED_SYSCALLS for d in ("enter", "exit")
              if os.path.exists(os.path.join(TRACEFS, "events/syscalls", f"sys_enter_{c}"))]
    tracefs_write("set_event", "\n".join(events + ["sched:sched_wakeup", "sched:sched_process_fork"]) + "\n")
    tracefs_write("tracing_on", "1")
    open(go, "w").close()
    child.wait()
    tracefs_write("tracing_on", "0")
    tracefs_write("set_event", "")
    tracefs_write("set_event_pid", "")
    path = os.path.join(out_dir, "trace.txt")
    with open(os.path.join(TRACEFS, "trace")) as src, open(path, "w") as dst:
        shutil.copyfileobj(src, dst)
    tracefs_write("trace", "")
    print(f"trace of {args.queries} queries: {path}")
    steps = trace_steps(path, child.pid)
    if not steps:
        print("no complete query in the trace")
        return
    print(f"median µs of each step over {len(steps)} queries (kernel timestamps; tracing adds about 1 µs per event):")
    for name in steps[0]:
        print(f"  {name:58s} {statistics.median(q[name] for q in steps):7.1f}")


TRACE_LINE = re.compile(r"^\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+):\s+(.*)$")


def trace_events(path):
    """(time in µs, thread id, kind, name, detail) for each line of a tracefs trace."""
    with open(path) as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if not m:
                continue
            tid, t, rest = int(m.group(2)), float(m.group(3)) * 1e6, m.group(4)
            if rest.startswith("tracing_mark_write: "):
                yield t, tid, "mark", rest[len("tracing_mark_write: "):].strip(), ""
            elif e := re.match(r"(sys_\w+) -> (\S+)", rest):
                yield t, tid, "exit", e.group(1), e.group(2)
            elif e := re.match(r"(sys_\w+)\((.*)\)$", rest):
                yield t, tid, "enter", e.group(1), e.group(2)
            elif rest.startswith("sched_wakeup"):
                yield t, tid, "wake", "sched_wakeup", rest


def trace_steps(path, main_tid):
    """The steps of each query between its two marks, from the system calls of its threads:
    the worker is the thread that connects, the resolving thread opens the hosts file, the
    hand-over thread writes one byte to the loop's self-pipe."""
    queries, current = [], None
    for ev in trace_events(path):
        t, tid, kind, name, detail = ev
        if kind == "mark" and name.startswith("Q start"):
            current = [ev]
        elif kind == "mark" and name.startswith("Q end") and current:
            current.append(ev)
            queries.append(current)
            current = None
        elif current is not None:
            current.append(ev)
    out = []
    for q in queries:
        def first(pred, after=0.0):
            return next((e for e in q if e[0] >= after and pred(e)), None)

        t0, t_end = q[0][0], q[-1][0]
        opened = first(lambda e: e[2] == "enter" and e[3] == "sys_openat" and e[1] != main_tid)
        sock = first(lambda e: e[2] == "enter" and e[3] == "sys_socket" and e[1] != main_tid)
        if not opened or not sock:
            continue
        resolver, worker = opened[1], sock[1]
        hosts_closed = first(lambda e: e[1] == resolver and e[2] == "exit" and e[3] == "sys_close", opened[0])
        connected = first(lambda e: e[1] == worker and e[2] == "exit" and e[3] == "sys_connect", sock[0])
        sent = first(lambda e: e[1] == worker and e[2] == "enter" and e[3] == "sys_sendto", sock[0])
        closed = first(lambda e: e[1] == worker and e[2] == "exit" and e[3] == "sys_close", sent[0] if sent else t0)
        pipe = first(lambda e: e[1] not in (main_tid, worker) and e[2] == "enter" and e[3] == "sys_sendto"
                     and "len: 1," in e[4], closed[0] if closed else t0)
        if not all((hosts_closed, connected, sent, closed, pipe)):
            continue
        woken = first(lambda e: e[1] == pipe[1] and e[2] == "exit" and e[3] == "sys_futex", closed[0])
        piped = first(lambda e: e[1] == pipe[1] and e[2] == "exit" and e[3] == "sys_sendto", pipe[0])
        loop_up = first(lambda e: e[1] == main_tid and e[2] == "exit" and e[3] == "sys_epoll_wait", pipe[0])
        if not all((woken, piped, loop_up)):
            continue
        out.append({
            "caller: entry, start of the task, hop to the resolving pool thread": opened[0] - t0,
            "pool: name resolution (getaddrinfo, hosts file)": hosts_closed[0] - opened[0],
            "hop back to the worker": sock[0] - hosts_closed[0],
            "worker: socket and connect": connected[0] - sock[0],
            "worker: wait until connected, send": sent[0] - connected[0],
            "worker: send, wait for the reply, read, parse, close": closed[0] - sent[0],
            "wake of a pool thread for the hand-over": woken[0] - closed[0],
            "hand-over, attached: cancelled, list, call_soon_threadsafe": piped[0] - woken[0],
            "loop thread wakes up": loop_up[0] - pipe[0],
            "loop: self-pipe, completer, set_result, task resumes": t_end - loop_up[0],
            "total": t_end - t0,
        })
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["timeline", "load", "callgrind", "trace", "child", "trace-child"])
    ap.add_argument("--in-flight", type=int, default=1000)
    ap.add_argument("--go", default="")
    ap.add_argument("--queries", type=int, default=None)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--port", type=int, default=43)
    ap.add_argument("--server-threads", type=int, default=0)
    args = ap.parse_args()
    if args.mode == "child":
        asyncio.run(child_queries(args.queries or 0))
        return
    if args.mode == "trace-child":
        asyncio.run(traced_child_queries(args.queries, args.go, os.path.join(TRACEFS, "trace_marker")))
        return
    args.queries = args.queries or {"timeline": 2000, "load": 20_000}.get(args.mode, 200)
    extra = ["--reply-log", os.path.join(args.build_dir, "reply-log.txt")] if args.mode == "load" else []
    server = FixtureServer(args, dict(per_as=2, max_as=999_999, big_as=1_000_000, big_count=1000), extra)
    try:
        {"timeline": timeline, "load": load, "callgrind": callgrind, "trace": trace}[args.mode](args)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

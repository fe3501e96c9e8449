"""The benchmark harness: quessel against the alternatives, side by side on one fixture server.

Runs inside a private network namespace whose hosts file maps whois.radb.net to 127.0.0.1
(tools/bench sets that up, raises the open-file limit and builds the programs first):

    python bench/run.py [--reps N] [--quick] [--check] [--scenarios abcdef] ...

Scenarios:
  a  sequential latency: queries one after another, 2-prefix replies
  b  throughput: many queries with a fixed number in flight
  c  1000 different ASes at once (asyncio.gather), against bgpq4 fetching the same ASes and
     the C client fetching them with one connection each
  d  one reply of 1,000,000 prefixes: time from the call to the list, peak RSS increase
  e  10,000 calls in flight at once: all complete, thread count, peak RSS increase
  f  event-loop responsiveness: worst lateness of a 1 ms ticker while 1000 queries run
  g  one reply that streams as fast as loopback allows (384 MiB), quessel alone, with 1 and 2
     workers (QUESSEL_WORKER_THREADS): (g1) latency of a 2-prefix query started on the worker
     that streams, against the same idle; (g2) ms from cancel() to the registry seeing the
     connection closed, for a query on that worker during the stream; (g3) the loop's worst
     lateness (1 ms ticker) from the call to the completed future, for a 16 MiB and a 384 MiB
     reply, the caller's own handling of the list after it left out
  h  1, 4, 8 and 16 replies of 32 MiB (about 2.1 M prefixes) at once, quessel alone: the loop's
     worst lateness (1 ms ticker) from the calls to the last completion, and the latency of
     2-prefix queries made one after another meanwhile, against the same idle
  i  the loop's worst lateness, as in h, for one reply of each shape a prefix count does not
     see: one prefix of 256 MiB, one of 1 GiB, 16,383 prefixes of 32 KiB starting with "é"
  j  resident memory kept after 24 replies of 32 MiB at once are awaited and dropped
     (collected, then idle 11 s for a pool's threads to leave), over rounds, against the same
     lists made by decode().split() on 24 threads (blocking sockets) in the same run
  k  quessel alone: ms from the last byte of a query's reply to its completed future, while
     the name lookups of 600 queries started meanwhile hang for 5 s on a slow name server
     (bench/slow_name_server.py)

  l  queries/s with 1, 2, 4 and 8 loops, each in a thread of its own, each query resolving the
     fixed name through the hosts file as in b; the C client's ceiling from the same run
Each measurement runs in a fresh process (bench/workloads.py for the Python clients); each
repetition runs every client once, in a rotating order, and the ratios of quessel to each
alternative are taken within a repetition before the median, min and max are. Prints one
table per scenario and the targets with met/not met, and writes them as markdown.
"""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HOST = "whois.radb.net"

sys.path.insert(0, HERE)
from workloads import expected  # noqa: E402


@dataclass
class Client:
    key: str
    label: str
    kind: str  # "py", "c", "bgpq4", "split"
    name: str = ""
    loop: str = ""
    workers: int = 0  # QUESSEL_WORKER_THREADS for this client; 0 leaves it as it is


@dataclass
class Metric:
    key: str
    label: str
    fmt: str


@dataclass
class Scenario:
    letter: str
    title: str
    metrics: list
    clients: list
    params: dict
    results: dict = field(default_factory=dict)  # client key -> list of result dicts (None = failed)
    failures: dict = field(default_factory=dict)  # client key -> first failure text


QUESSEL = ["q-std", "q-uv"]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=None, help="repetitions per scenario (default 5; 1 with --quick)")
    ap.add_argument("--quick", action="store_true", help="small counts and one repetition: a smoke run")
    ap.add_argument("--check", action="store_true", help="compare every prefix of every reply, the big one too")
    ap.add_argument("--scenarios", default="abcdefghijkl")
    ap.add_argument("--python", default=sys.executable, help="interpreter with quessel (and uvloop) installed")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--out", default=None, help="markdown results (default BUILD_DIR/results.md)")
    ap.add_argument("--json", default=None, help="raw results (default BUILD_DIR/results.json)")
    ap.add_argument("--server-threads", type=int, default=0, help="fixture threads (default half the cores)")
    ap.add_argument("--c-threads", type=int, default=0, help="C client threads in b (default 4 per core)")
    ap.add_argument("--no-quessel", action="store_true", help="leave quessel out even if it imports")
    ap.add_argument("--require-quessel", action="store_true", help="fail when quessel does not import")
    ap.add_argument("--port", type=int, default=43)
    ap.add_argument("--event-log", default=None, help="the fixture's event log for g (default BUILD_DIR/events.log)")
    return ap.parse_args()


def sizes(quick):
    if quick:
        n = dict(a=200, b=2000, b_in_flight=200, c=1000, big=100_000, e=2000, f=200, g_small=2, g_large=8)
    else:
        n = dict(a=2000, b=20_000, b_in_flight=1000, c=1000, big=1_000_000, e=10_000, f=1000, g_small=16, g_large=384)
    n.update(large_sizes(quick))
    return n


def large_sizes(quick):
    """h, i, j, l: tiny in a smoke run, which checks only that the harness and the prefixes
    are right. i's shapes: (key, prefix count, bytes per prefix, first byte non-ASCII)."""
    if quick:
        return dict(h_mib=1, h_counts=(1, 2), j_mib=1, j_count=2, j_rounds=1, j_idle=0.2,
                    i_shapes=(("one_256", 1, 1 << 20, False), ("one_1g", 1, 2 << 20, False),
                              ("latin_32k", 15, 32 << 10, True)),
                    l_loops=(1, 2), l_queries=400, l_in_flight=50)
    return dict(h_mib=32, h_counts=(1, 4, 8, 16), j_mib=32, j_count=24, j_rounds=3, j_idle=11.0,
                i_shapes=(("one_256", 1, 256 << 20, False), ("one_1g", 1, 1 << 30, False),
                          ("latin_32k", 16_383, 32 << 10, True)),
                l_loops=(1, 2, 4, 8), l_queries=40_000, l_in_flight=250)


# Scenario g's ASes on the fixture server: two sized replies and one never answered.
G_LARGE_AS, G_SMALL_AS, G_HANG_AS = 1_000_001, 1_000_002, 1_000_003
# Scenarios h and j's sized AS (32 MiB), and i's shaped ASes, one per shape in order.
H_AS, I_FIRST_AS = 1_000_004, 1_000_010


# ---------------------------------------------------------------------------------------------
# Running things


def run_json(cmd, timeout, env=None):
    """Runs one measurement; returns (result dict, None) or (None, failure text)."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=REPO, env=env)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout} s"
    lines = [line for line in p.stdout.splitlines() if line.startswith("{")]
    if p.returncode != 0 and not lines:
        tail = (p.stderr.strip().splitlines() or ["(no output)"])[-1]
        return None, f"exit {p.returncode}: {tail}"
    try:
        result = json.loads(lines[-1])
    except (IndexError, ValueError):
        return None, f"no result: {p.stderr.strip()[-200:]}"
    if p.stderr.strip():
        result["stderr"] = p.stderr.strip()[-500:]
    return result, None


def run_python(args, client, scenario, params, timeout=300):
    cmd = [args.python, os.path.join(HERE, "workloads.py"), client.name, client.loop or "stdlib", scenario, json.dumps(params)]
    env = None
    if client.workers:
        env = dict(os.environ, QUESSEL_WORKER_THREADS=str(client.workers))
    return run_json(cmd, timeout, env)


def run_c(args, threads, queries, params, timeout=300):
    cmd = [os.path.join(args.build_dir, "c_client"), "-h", HOST, "-p", str(args.port), "-t", str(threads),
           "-n", str(queries), "--as-count", str(params["as_count"]), "--per-as", str(params["per_as"])]
    if args.check:
        cmd.append("--verify")
    result, failure = run_json(cmd, timeout)
    if result is not None:
        result["bad"] = result.get("errors", 0) + result.get("mismatches", 0)
    return result, failure


def run_bgpq4(args, ases, params):
    cmd = ["bgpq4", "-h", f"{HOST}:{args.port}", "-F", "%n/%l\n"] + [f"AS{a}" for a in ases]
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        return None, f"exit {p.returncode}: {p.stderr.strip()[-200:]}"
    got = set(p.stdout.split())
    want = {x for a in ases for x in expected(a, params)}
    # A new process each time: nothing to warm up, so both bursts are the one run.
    return {"ms": elapsed * 1e3, "ms_again": elapsed * 1e3, "bad": len(got ^ want)}, None


class FixtureServer:
    def __init__(self, args, params, extra=()):
        cmd = [os.path.join(args.build_dir, "fixture_server"), "--port", str(args.port),
               "--per-as", str(params["per_as"]), "--max-as", str(params["max_as"]),
               "--big-as", str(params["big_as"]), "--big-count", str(params["big_count"])]
        if args.server_threads:
            cmd += ["--threads", str(args.server_threads)]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.sized = {}  # ASN -> prefix count of its sized reply
        while (line := self.proc.stdout.readline()).startswith("sized "):
            _, asn, count = line.split()
            self.sized[int(asn)] = int(count)
        if line.strip() != "ready":
            self.proc.kill()
            raise SystemExit(f"fixture server did not start: {line!r}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Scenarios


def clients_for(letter, have, args):
    if letter == "k":
        # quessel alone: whether its own lookups can hold up its hand-over.
        return [c for c in (Client("q-std", "quessel (stdlib loop)", "py", "quessel", "stdlib"),
                            Client("q-uv", "quessel (uvloop)", "py", "quessel", "uvloop"))
                if have["quessel"] and (c.loop != "uvloop" or have["uvloop"])]
    if letter in "hijl":
        # quessel alone; j has its control, l the C client's ceiling.
        q = [Client("q-std", "quessel (stdlib loop)", "py", "quessel", "stdlib"),
             Client("q-uv", "quessel (uvloop)", "py", "quessel", "uvloop")]
        q = [c for c in q if have["quessel"] and (c.loop != "uvloop" or have["uvloop"])]
        if letter == "j":
            # The loop does not matter to what memory stays: the stdlib loop alone.
            return q[:1] + [Client("split24", "decode().split() on 24 threads", "split24", "split24")]
        if letter == "l":
            return q + [Client("c", f"C client ({args.c_threads} threads)", "c")]
        return q
    if letter == "g":
        # quessel alone: what one fast reply does to the rest of its runtime and to the loop.
        loops = ["stdlib", "uvloop"] if have["uvloop"] else ["stdlib"]
        return [Client(f"q-{loop[:2]}-w{w}", f"quessel ({loop}{' loop' if loop == 'stdlib' else ''}, {w} worker{'s' if w > 1 else ''})", "py",
                       "quessel", loop, w)
                for loop in loops for w in (1, 2) if have["quessel"]]
    py = [
        Client("q-std", "quessel (stdlib loop)", "py", "quessel", "stdlib"),
        Client("q-uv", "quessel (uvloop)", "py", "quessel", "uvloop"),
        Client("a-std", "asyncio client (stdlib loop)", "py", "asyncio", "stdlib"),
        Client("a-uv", "asyncio client (uvloop)", "py", "asyncio", "uvloop"),
    ]
    py = [c for c in py if (c.name != "quessel" or have["quessel"]) and (c.loop != "uvloop" or have["uvloop"])]
    extra = []
    if letter == "a":
        extra = [Client("c", "C client (1 thread)", "c")]
    elif letter == "b":
        extra = [Client("c", f"C client ({args.c_threads} threads)", "c")]
    elif letter == "c":
        # The C client shows how long the same burst takes with one connection per query and
        # no Python at all: what quessel could reach at best.
        extra = [Client("c", f"C client ({args.c_threads} threads, one connection per query)", "c")]
        if have["bgpq4"]:
            extra.insert(0, Client("bgpq4", "bgpq4 (one pipelined connection)", "bgpq4"))
    elif letter == "d":
        extra = [Client("split", "data.decode().split() alone", "split")]
    return py + extra


def make_scenarios(args, have, n, base):
    lat = Metric("us_per_query", "µs per query", "{:.0f}")
    S = []
    S.append(Scenario("a", f"(a) sequential latency: {n['a']} queries one after another, {base['per_as']}-prefix replies",
                      [lat], clients_for("a", have, args), dict(base, queries=n["a"])))
    S.append(Scenario("b", f"(b) throughput: {n['b']} queries, {n['b_in_flight']} in flight",
                      [Metric("qps", "queries/s", "{:,.0f}")], clients_for("b", have, args),
                      dict(base, queries=n["b"], in_flight=n["b_in_flight"])))
    S.append(Scenario("c", f"(c) {n['c']} different ASes at once (asyncio.gather)",
                      [Metric("ms", "ms, first burst", "{:.1f}"), Metric("ms_again", "ms, second burst", "{:.1f}")],
                      clients_for("c", have, args), dict(base, ases=n["c"])))
    S.append(Scenario("d", f"(d) one reply of {base['big_count']:,} prefixes",
                      [Metric("s", "s from call to list", "{:.3f}"),
                       Metric("rss_mib", "peak RSS increase, MiB", "{:.1f}")],
                      clients_for("d", have, args), dict(base)))
    S.append(Scenario("e", f"(e) {n['e']:,} calls in flight at once",
                      [Metric("completed", "completed", "{:.0f}"),
                       Metric("threads", "threads (peak, whole process)", "{:.0f}"),
                       Metric("rss_mib", "peak RSS increase, MiB", "{:.1f}"),
                       Metric("s", "s", "{:.2f}")],
                      clients_for("e", have, args), dict(base, calls=n["e"])))
    S.append(Scenario("f", f"(f) loop responsiveness: worst lateness of a 1 ms ticker while {n['f']} queries run",
                      [Metric("worst_ms", "worst lateness, ms", "{:.2f}")],
                      clients_for("f", have, args), dict(base, queries=n["f"])))
    small, large = n["g_small"], n["g_large"]
    S.append(Scenario("g", f"(g) one reply streaming as fast as loopback allows ({large} MiB), 1 and 2 workers",
                      [Metric("g1_idle_ms", "(g1) 2-prefix query idle, ms", "{:.2f}"),
                       Metric("g1_ms", "(g1) the same on the streaming worker, ms", "{:.2f}"),
                       Metric("g1_max_ms", "(g1) worst of a run, ms", "{:.2f}"),
                       Metric("g1_seen_ms", "(g1) call to the registry seeing the query, on the streaming worker, ms", "{:.2f}"),
                       Metric("g2_idle_ms", "(g2) cancel() to connection closed idle, ms", "{:.2f}"),
                       Metric("g2_ms", "(g2) the same on the streaming worker, ms", "{:.2f}"),
                       Metric("g2_max_ms", "(g2) worst of a run, ms", "{:.2f}"),
                       Metric("g3_small_ms", f"(g3) worst loop lateness, {small} MiB reply, ms", "{:.2f}"),
                       Metric("g3_large_ms", f"(g3) worst loop lateness, {large} MiB reply, ms", "{:.2f}"),
                       Metric("g3_large_s", f"(g3) s from call to list, {large} MiB", "{:.2f}")],
                      clients_for("g", have, args),
                      dict(base, small_as=1, hang_as=G_HANG_AS, idle_rounds=10, rounds=15,
                           small_mib=small, large_mib=large, event_log=args.event_log)))
    # More lookups than the pool for blocking work has threads (512); a smoke run's hang is short.
    k_hang = 1 if args.quick else 5
    S.append(Scenario("k", f"(k) a query's reply ends while the lookups of 600 others hang for {k_hang} s",
                      [Metric("k_ms", "ms from the last byte to the completed future", "{:.2f}"),
                       Metric("hanging", "lookups hanging at the last byte", "{:.0f}")],
                      clients_for("k", have, args),
                      dict(base, others=600, hang_s=k_hang, reply_after_s=0.3, measured_as=1, warm_up=0)))
    S += large_scenarios(args, have, n, base)
    return [s for s in S if s.letter in args.scenarios]


def large_scenarios(args, have, n, base):
    S = []
    mib = n["h_mib"]
    h = []
    for c in n["h_counts"]:
        h += [Metric(f"worst_{c}", f"worst loop lateness, {c} x {mib} MiB, ms", "{:.2f}"),
              Metric(f"outside_gc_ms_{c}", f"the same, ticks that no collection overlapped, {c} x {mib} MiB, ms",
                     "{:.2f}"),
              Metric(f"gc_ms_{c}", f"longest collection meanwhile, {c} x {mib} MiB, ms", "{:.2f}"),
              Metric(f"control_gc_ms_{c}", f"control: a young collection over {c} fresh lists of the same prefixes "
                                           f"made by decode().split(), ms", "{:.2f}"),
              Metric(f"small_{c}", f"2-prefix query meanwhile, worst, {c} x {mib} MiB, ms", "{:.2f}"),
              Metric(f"small_outside_gc_ms_{c}", f"the same, queries that no collection overlapped, {c} x {mib} MiB, ms",
                     "{:.2f}"),
              Metric(f"small_median_{c}", f"2-prefix query meanwhile, median, {c} x {mib} MiB, ms", "{:.2f}"),
              Metric(f"s_{c}", f"s from the calls to the last list, {c} x {mib} MiB", "{:.2f}")]
    h.append(Metric("small_idle_ms", "2-prefix query idle, ms", "{:.2f}"))
    S.append(Scenario("h", f"(h) {', '.join(map(str, n['h_counts']))} replies of {mib} MiB at once", h,
                      clients_for("h", have, args),
                      dict(base, small_as=1, large_as=H_AS, counts=list(n["h_counts"]), idle_rounds=10)))
    i = []
    for key, count, size, latin in n["i_shapes"]:
        i += [Metric(f"worst_{key}", f"worst loop lateness, {shape_text(count, size, latin)}, ms", "{:.2f}"),
              Metric(f"s_{key}", f"s from call to list, {shape_text(count, size, latin)}", "{:.2f}")]
    S.append(Scenario("i", "(i) the loop's worst lateness for replies of few, long prefixes", i,
                      clients_for("i", have, args), dict(base, shapes=[list(x) for x in n["i_shapes"]])))
    S.append(Scenario("j", f"(j) resident memory kept after {n['j_count']} replies of {n['j_mib']} MiB at once, "
                           f"{n['j_rounds']} rounds, idle {n['j_idle']:g} s after each",
                      [Metric("kept_median_mib", "kept, median of the rounds, MiB", "{:.0f}"),
                       Metric("kept_worst_mib", "kept, worst round, MiB", "{:.0f}"),
                       Metric("baseline_mib", "RSS before the first round, MiB", "{:.0f}")],
                      clients_for("j", have, args),
                      dict(base, large_as=H_AS, count=n["j_count"], rounds=n["j_rounds"], idle_s=n["j_idle"],
                           host=HOST, port=args.port)))
    S.append(Scenario("l", f"(l) queries/s with {', '.join(map(str, n['l_loops']))} loops in as many threads, "
                           f"{n['l_queries']:,} queries, {n['l_in_flight']} in flight per loop",
                      [Metric(f"qps_{k}", f"queries/s, {k} loop{'s' if k > 1 else ''}", "{:,.0f}") for k in n["l_loops"]]
                      + [Metric("scale", f"{n['l_loops'][-1]} loops / 1 loop", "{:.2f}"),
                         Metric("qps", "C client's ceiling, queries/s", "{:,.0f}")],
                      clients_for("l", have, args),
                      dict(base, loops=list(n["l_loops"]), queries=n["l_queries"], in_flight=n["l_in_flight"])))
    return S


def shape_text(count, size, latin):
    each = f"{size >> 30} GiB" if size >= 1 << 30 else f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
    return f"{count:,} prefix{'es' if count > 1 else ''} of {each}{', non-ASCII start' if latin else ''}"


def measure_large(args, s, client, sized):
    """h, i, l: a process for each count or shape, figures merged under keyed names; j: one."""
    p = s.params
    if s.letter == "j":
        return run_python(args, client, "j", dict(p, large_count=sized[H_AS]), timeout=900)
    if client.kind == "c":
        r, f = run_c(args, args.c_threads, p["queries"], p)
        if r:
            r["qps"] = r["queries"] / r["seconds"]
        return r, f
    runs = []
    if s.letter == "h":
        runs = [(str(c), dict(p, count=c, large_count=sized[H_AS])) for c in p["counts"]]
    elif s.letter == "i":
        runs = [(key, dict(p, shape_as=I_FIRST_AS + k, shape_count=count, shape_bytes=size, shape_latin=latin))
                for k, (key, count, size, latin) in enumerate(p["shapes"])]
    elif s.letter == "l":
        runs = [(str(k), dict(p, loops=k)) for k in p["loops"]]
    out = {"bad": 0}
    idle = []
    for key, params in runs:
        r, failure = run_python(args, client, s.letter, params, timeout=600)
        if r is None:
            return None, f"{key}: {failure}"
        out["bad"] += r.pop("bad")
        if "small_idle_ms" in r:
            idle.append(r.pop("small_idle_ms"))
        if "stderr" in r:
            out["stderr"] = r.pop("stderr")
        for name, value in r.items():
            out[f"{name}_{key}"] = value
    if s.letter == "h":
        out["small_idle_ms"] = statistics.median(idle)
        for c in p["counts"]:
            out[f"worst_{c}"] = out.pop(f"worst_ms_{c}")
            out[f"small_{c}"] = out.pop(f"small_ms_{c}")
            out[f"small_median_{c}"] = out.pop(f"small_median_ms_{c}")
    elif s.letter == "i":
        for key, *_ in p["shapes"]:
            out[f"worst_{key}"] = out.pop(f"worst_ms_{key}")
    elif s.letter == "l":
        out["scale"] = out[f"qps_{p['loops'][-1]}"] / out[f"qps_{p['loops'][0]}"]
        out["gil"] = out[f"gil_{p['loops'][0]}"]
    return out, None


def measure_k(args, s, client):
    """(k) for one client: its workload in a mount namespace of its own, where the resolver asks
    only the name server on 127.0.0.1:53 that the workload starts (bench/slow_name_server.py)."""
    files = []
    for name, text in (("nsswitch.conf", "hosts: dns\n"),
                       # The resolver's longest wait (glibc caps it at 30 s): longer than the hang.
                       ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")):
        path = os.path.join(args.build_dir, f"k-{name}")
        with open(path, "w") as f:
            f.write(text)
        files.append(path)
    cmd = ["unshare", "--mount", "--", "sh", "-c",
           'mount --bind "$1" /etc/nsswitch.conf && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"',
           "k", *files, args.python, os.path.join(HERE, "workloads.py"), client.name, client.loop, "k",
           json.dumps(s.params)]
    return run_json(cmd, 300)


def measure_g(args, s, client, sized):
    """(g) for one client: a process for each of g1, g2 and g3 (small reply, large reply)."""
    p = dict(s.params, workers=client.workers)
    large = dict(p, stream_as=G_LARGE_AS, stream_count=sized[G_LARGE_AS])
    small = dict(p, stream_as=G_SMALL_AS, stream_count=sized[G_SMALL_AS])
    out = {"bad": 0}
    for part, params, rename in (("g1", large, {}), ("g2", large, {}),
                                 ("g3", small, {"worst_ms": "g3_small_ms", "s": "g3_small_s"}),
                                 ("g3", large, {"worst_ms": "g3_large_ms", "s": "g3_large_s"})):
        r, failure = run_python(args, client, part, params)
        if r is None:
            return None, f"{part}: {failure}"
        for key, value in r.items():
            if key == "bad":
                out["bad"] += value
            else:
                out[rename.get(key, key)] = value
    return out, None


def measure(args, s, client, sized=None):
    if s.letter == "g":
        return measure_g(args, s, client, sized)
    if s.letter == "k":
        return measure_k(args, s, client)
    if s.letter in "hijl":
        return measure_large(args, s, client, sized)
    if client.kind == "py":
        return run_python(args, client, s.letter, s.params)
    if client.kind == "split":
        return run_python(args, Client("split", "", "py", "split", "stdlib"), s.letter, s.params)
    if client.kind == "bgpq4":
        return run_bgpq4(args, list(range(1, s.params["ases"] + 1)), s.params)
    if s.letter == "c":
        # Each AS once; a new process each time, so both bursts are the one run, as for bgpq4.
        r, f = run_c(args, args.c_threads, s.params["ases"], dict(s.params, as_count=s.params["ases"]))
        if r:
            r["ms"] = r["ms_again"] = r["seconds"] * 1e3
        return r, f
    if s.letter == "a":
        r, f = run_c(args, 1, s.params["queries"], s.params)
        if r:
            r["us_per_query"] = r["seconds"] / r["queries"] * 1e6
        return r, f
    r, f = run_c(args, args.c_threads, s.params["queries"], s.params)
    if r:
        r["qps"] = r["queries"] / r["seconds"]
    return r, f


def run_scenario(args, s, reps, sized=None):
    for c in s.clients:
        s.results[c.key] = []
    for rep in range(reps):
        order = s.clients[rep % len(s.clients):] + s.clients[: rep % len(s.clients)]
        for c in order:
            result, failure = measure(args, s, c, sized)
            if result is not None and result.get("bad"):
                failure = f"{result['bad']} wrong replies"
                result = None
            if result is not None and result.get("stderr") and c.key not in s.failures:
                print(f"  {s.letter} rep {rep + 1}: {c.label} wrote to stderr: {result['stderr']}", flush=True)
            if failure:
                s.failures.setdefault(c.key, failure)
                print(f"  {s.letter} rep {rep + 1}: {c.label}: FAILED: {failure}", flush=True)
            s.results[c.key].append(result)
        summary = ", ".join(
            f"{c.key}={m.fmt.format(r[m.key])}"
            for c in s.clients if (r := s.results[c.key][-1]) is not None
            for m in [next((m for m in s.metrics if m.key in r), None)] if m)
        print(f"  {s.letter} rep {rep + 1}/{reps}: {summary}", flush=True)


# ---------------------------------------------------------------------------------------------
# Tables and targets


def values(s, key, metric):
    return [r[metric] for r in s.results.get(key, []) if r is not None and metric in r]


def ratios(s, q, alt, metric):
    """quessel / alternative within each repetition where both have a result."""
    out = []
    for rq, ra in zip(s.results.get(q, []), s.results.get(alt, []), strict=False):
        if rq is not None and ra is not None and metric in rq and ra.get(metric):
            out.append(rq[metric] / ra[metric])
    return out


def stats(xs, fmt):
    if not xs:
        return ["–", "–", "–"]
    return [fmt.format(statistics.median(xs)), fmt.format(min(xs)), fmt.format(max(xs))]


def table(s):
    head = ["client"]
    for m in s.metrics:
        head += [f"{m.label} median", "min", "max"]
    rows = []
    for c in s.clients:
        row = [c.label]
        for m in s.metrics:
            row += stats(values(s, c.key, m.key), m.fmt) if c.key not in s.failures or values(s, c.key, m.key) else ["failed", "", ""]
        rows.append(row)
    for q in QUESSEL:
        if q not in s.results:
            continue
        for c in s.clients:
            if c.key in QUESSEL:
                continue
            ql = next(x.label for x in s.clients if x.key == q)
            row = [f"ratio {ql} / {c.label}"]
            usable = False
            for m in s.metrics:
                if m.key == "completed":
                    row += ["", "", ""]
                    continue
                r = ratios(s, q, c.key, m.key)
                usable |= bool(r)
                row += stats(r, "{:.2f}x")
            if usable:
                rows.append(row)
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    for key, failure in s.failures.items():
        label = next(c.label for c in s.clients if c.key == key)
        lines.append(f"\n{label}: failed: {failure}")
    return "\n".join(lines)


OWN_TABLE = "ghijl"
SUMMARY_COLUMNS = [("q-std", "quessel, stdlib loop"), ("q-uv", "quessel, uvloop"), ("a-std", "asyncio, stdlib loop"),
                   ("a-uv", "asyncio, uvloop"), ("bgpq4", "bgpq4"), ("c", "C client"), ("split", "decode().split()")]


def summary(scenarios):
    """One table of every scenario's medians, client by client: the one docs/performance.md carries;
    (g) has one of its own, its columns quessel's loops and worker counts, min-max beside each,
    and so have h, i, j and l, whose clients are quessel's loops and their control."""
    tables = []
    rest = [s for s in scenarios if s.letter not in OWN_TABLE]
    if rest:
        used = [(k, label) for k, label in SUMMARY_COLUMNS if any(k in s.results for s in rest)]
        lines = ["| scenario | " + " | ".join(label for _, label in used) + " |", "|---|" + "---:|" * len(used)]
        for s in rest:
            for m in s.metrics:
                cells = []
                for k, _ in used:
                    v = values(s, k, m.key)
                    cells.append(m.fmt.format(statistics.median(v)) if v else ("failed" if k in s.failures else ""))
                lines.append(f"| ({s.letter}) {m.label} | " + " | ".join(cells) + " |")
        tables.append("\n".join(lines))
    for s in scenarios:
        if s.letter not in OWN_TABLE:
            continue
        lines = [f"| ({s.letter}) | " + " | ".join(c.label for c in s.clients) + " |", "|---|" + "---:|" * len(s.clients)]
        for m in s.metrics:
            cells = []
            for c in s.clients:
                v = values(s, c.key, m.key)
                cells.append(f"{m.fmt.format(statistics.median(v))} ({m.fmt.format(min(v))}–{m.fmt.format(max(v))})"
                             if v else ("failed" if c.key in s.failures else ""))
            lines.append(f"| {m.label} | " + " | ".join(cells) + " |")
        tables.append("\n".join(lines))
    return "\n\n".join(tables)


@dataclass
class Target:
    letter: str
    text: str
    q: str
    alt: str
    metric: str
    op: str
    bound: float
    aim: bool = False


def targets(workers, big_count, n):
    T = []
    for q, ql in (("q-std", "quessel (stdlib loop)"), ("q-uv", "quessel (uvloop)")):
        same = "a-std" if q == "q-std" else "a-uv"
        T += [
            Target("a", f"{ql}: latency at most 0.7x the stdlib client's", q, "a-std", "us_per_query", "<=", 0.7),
            Target("a", f"{ql}: latency at most the uvloop client's", q, "a-uv", "us_per_query", "<=", 1.0, aim=True),
            Target("b", f"{ql}: throughput at least 5x the stdlib client's", q, "a-std", "qps", ">=", 5.0),
            Target("b", f"{ql}: throughput at least 2x the uvloop client's", q, "a-uv", "qps", ">=", 2.0),
            Target("b", f"{ql}: throughput at least half the C ceiling", q, "c", "qps", ">=", 0.5, aim=True),
            Target("c", f"{ql}: 1000 ASes in at most 2x bgpq4's wall time (first burst)", q, "bgpq4", "ms", "<=", 2.0),
            Target("c", f"{ql}: 1000 ASes in at most 2x bgpq4's wall time (second burst)", q, "bgpq4", "ms_again", "<=", 2.0),
            Target("d", f"{ql}: {big_count:,} prefixes in at most 0.7x the stdlib client's time", q, "a-std", "s", "<=", 0.7),
            Target("d", f"{ql}: peak RSS increase at most 0.85x the asyncio client's on the same loop", q, same, "rss_mib", "<=", 0.85),
            Target("e", f"{ql}: every call completes, with at most {workers} workers + 512 threads", q, "", "threads", "<=", workers + 512 + 1),
            Target("f", f"{ql}: worst loop lateness no worse than the asyncio client's on the same loop", q, same, "worst_ms", "<=", 1.0),
        ]
    T += large_targets(n)
    for q, ql in G_CLIENTS:
        T += [
            Target("g", f"{ql}: (g1) 2-prefix query on the streaming worker at most 5x idle + 5 ms", q, "", "g1_ms", "<=", 5.0),
            Target("g", f"{ql}: (g2) cancel() to connection closed on the streaming worker at most 50 ms", q, "", "g2_ms", "<=", 50.0),
            Target("g", f"{ql}: (g3) worst loop lateness, small reply, at most 10 ms", q, "", "g3_small_ms", "<=", 10.0),
            Target("g", f"{ql}: (g3) worst loop lateness, large reply, at most 50 ms", q, "", "g3_large_ms", "<=", 50.0),
        ]
    for q, ql in (("q-std", "quessel (stdlib loop)"), ("q-uv", "quessel (uvloop)")):
        T.append(Target("k", f"{ql}: (k) completed at most 50 ms after its last byte while 600 lookups hang", q, "",
                        "k_ms", "<=", 50.0))
    return T


def large_targets(n):
    T = []
    for q, ql in (("q-std", "quessel (stdlib loop)"), ("q-uv", "quessel (uvloop)")):
        for c in n["h_counts"]:
            T += [Target("h", f"{ql}: worst loop lateness with {c} large replies at once at most 10 ms", q, "", f"worst_{c}", "<=", 10.0),
                  Target("h", f"{ql}: worst 2-prefix query meanwhile ({c} at once) at most 5x idle + 5 ms", q, "", f"small_{c}", "<=", 5.0)]
        for key, count, size, latin in n["i_shapes"]:
            T.append(Target("i", f"{ql}: worst loop lateness, {shape_text(count, size, latin)}, at most 10 ms", q, "",
                            f"worst_{key}", "<=", 10.0))
        T.append(Target("l", f"{ql}: where the interpreter's lock is off, the most loops make at least 3x the "
                             "queries/s of 1 loop (or 0.8x the C ceiling)", q, "c", "scale", ">=", 3.0))
    T.append(Target("j", "quessel (stdlib loop): at most +128 MiB kept in every round", "q-std", "split24",
                    "kept_worst_mib", "<=", 128.0))
    return T


def judge_large(t, s):
    """h, i: the median over repetitions of each run's worst; j: the worst round of all, judged
    only where the lock is on; l: the loops' scaling, judged only where it is off."""
    v = values(s, t.q, t.metric)
    if t.letter == "h" and t.metric.startswith("small_"):
        idle = statistics.median(values(s, t.q, "small_idle_ms"))
        bound = t.bound * idle + 5.0
        med = statistics.median(v)
        return f"{med:.2f} ms (max {max(v):.2f}) against idle {idle:.2f} ms (bound {bound:.2f} ms)", med <= bound
    if t.letter in "hi":
        med = statistics.median(v)
        return f"{med:.2f} ms (min {min(v):.2f}, max {max(v):.2f}; bound {t.bound:.0f} ms)", med <= t.bound
    if t.letter == "j":
        rounds = [x for r in s.results[t.q] if r for x in r["kept_mib"]]
        control = [x for r in s.results.get(t.alt, []) if r for x in r["kept_mib"]]
        text = (f"median {statistics.median(rounds):.0f} MiB, worst {max(rounds):.0f} MiB over {len(rounds)} rounds"
                + (f"; control median {statistics.median(control):.0f} MiB, worst {max(control):.0f} MiB" if control else ""))
        if not all(r.get("gil", True) for r in s.results[t.q] if r):
            # Free-threaded: the bound is the control's, not a constant.
            return text + " (the interpreter's lock is off: not judged)", None
        return text, max(rounds) <= t.bound
    gil = [r.get("gil") for r in s.results[t.q] if r]
    med = statistics.median(v)
    ceiling = values(s, t.alt, "qps")
    top = values(s, t.q, [m.key for m in s.metrics if m.key.startswith("qps_")][-1])
    share = statistics.median(top) / statistics.median(ceiling) if ceiling else 0.0
    text = f"{med:.2f}x, {share:.2f}x the C ceiling"
    if any(gil):
        return text + " (the interpreter's lock is on: not judged)", None
    return text, med >= t.bound or share >= 0.8


G_CLIENTS = [(f"q-{loop[:2]}-w{w}", f"quessel ({loop}{' loop' if loop == 'stdlib' else ''}, {w} worker{'s' if w > 1 else ''})")
             for loop in ("stdlib", "uvloop") for w in (1, 2)]


def judge(t, s):
    """Returns (figure text, met?) or (reason, None) when it cannot be judged."""
    if t.q not in s.results or not values(s, t.q, t.metric):
        return f"not measured ({s.failures.get(t.q, 'quessel not available')})", None
    if t.letter in "hijl":
        return judge_large(t, s)
    if t.letter == "g":
        v = statistics.median(values(s, t.q, t.metric))
        if t.metric == "g1_ms":
            idle = statistics.median(values(s, t.q, "g1_idle_ms"))
            bound = t.bound * idle + 5.0
            return f"{v:.2f} ms against idle {idle:.2f} ms (bound {bound:.2f} ms)", v <= bound
        return f"{v:.2f} ms (bound {t.bound:.0f} ms)", v <= t.bound
    if t.letter == "k":
        v = statistics.median(values(s, t.q, t.metric))
        return f"{v:.2f} ms, worst {max(values(s, t.q, t.metric)):.2f} ms (bound {t.bound:.0f} ms)", v <= t.bound
    if t.letter == "e":
        runs = [r for r in s.results[t.q]]
        if any(r is None for r in runs):
            return f"a run failed: {s.failures.get(t.q)}", False
        calls = s.params["calls"]
        complete = all(r["completed"] == calls and r["errors"] == 0 for r in runs)
        peak = max(r["threads"] for r in runs)
        ok = complete and peak <= t.bound
        return f"{'all' if complete else 'NOT all'} {calls:,} completed; peak {peak} threads (main thread included, bound {int(t.bound)})", ok
    r = ratios(s, t.q, t.alt, t.metric)
    if not r:
        return f"not measured (no {t.alt} figures)", None
    med = statistics.median(r)
    ok = med <= t.bound if t.op == "<=" else med >= t.bound
    return f"{med:.2f}x (min {min(r):.2f}x, max {max(r):.2f}x)", ok


# ---------------------------------------------------------------------------------------------


def versions(args, have):
    # A free-threaded build shows as 3.14.7t, as its executable is named.
    v = {"python": subprocess.run([args.python, "-c", "import sys, sysconfig; print(sys.version.split()[0]"
                                   " + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))"],
                                  capture_output=True, text=True).stdout.strip()}
    # quessel's first wheel tag tells a wheel (manylinux) from a build here (linux).
    probe = ("import importlib.metadata as m\n"
             "for n in ('quessel', 'uvloop'):\n"
             "    try: d = m.distribution(n)\n"
             "    except Exception: print(n, '-'); continue\n"
             "    tags = [l.split(': ')[1] for l in (d.read_text('WHEEL') or '').splitlines() if l.startswith('Tag: ')]\n"
             "    print(n, d.version + (f' ({tags[0]})' if n == 'quessel' and tags else ''))\n")
    for line in subprocess.run([args.python, "-c", probe], capture_output=True, text=True).stdout.splitlines():
        name, ver = line.split(maxsplit=1)
        v[name] = ver if have.get(name) else "not available"
    if have["bgpq4"]:
        out = subprocess.run(["bgpq4", "-v"], capture_output=True, text=True)
        m = re.search(r"version:?\s*(\S+)", out.stdout + out.stderr)
        v["bgpq4"] = m.group(1) if m else "?"
    v["kernel"] = platform.release()
    try:
        with open("/proc/cpuinfo") as f:
            v["cpu"] = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        v["cpu"] = platform.machine()
    return v


def probe(args):
    def imports(mod):
        p = subprocess.run([args.python, "-c", f"import {mod}"], capture_output=True, text=True)
        return p.returncode == 0, (p.stderr.strip().splitlines() or [""])[-1]

    have = {}
    have["quessel"], why = (False, "left out (--no-quessel)") if args.no_quessel else imports("quessel")
    if not have["quessel"]:
        print(f"quessel: not measured: {why}")
    have["uvloop"], why = imports("uvloop")
    if not have["uvloop"]:
        print(f"uvloop: not measured: {why}")
    have["bgpq4"] = shutil.which("bgpq4") is not None
    return have


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main():
    args = parse_args()
    reps = args.reps or (1 if args.quick else 5)
    cores = len(os.sched_getaffinity(0))  # what taskset leaves us, to try fewer cores
    args.c_threads = args.c_threads or 4 * cores
    args.server_threads = args.server_threads or max(1, cores // 2)
    out_md = args.out or os.path.join(args.build_dir, "results.md")
    out_json = args.json or os.path.join(args.build_dir, "results.json")
    args.event_log = args.event_log or os.path.join(args.build_dir, "events.log")
    files = raise_file_limit()
    n = sizes(args.quick)
    base = dict(per_as=2, max_as=999_999, as_count=100_000, big_as=1_000_000, big_count=n["big"], check=args.check)
    if files < n["e"] + 1000:
        print(f"warning: open-file limit {files} is below what scenario e needs")

    have = probe(args)
    if args.require_quessel and not have["quessel"]:
        return 1
    ver = versions(args, have)
    scenarios = make_scenarios(args, have, n, base)
    extra = []
    if any(s.letter == "g" for s in scenarios):
        extra = ["--sized-as", f"{G_LARGE_AS}:{n['g_large']}", "--sized-as", f"{G_SMALL_AS}:{n['g_small']}",
                 "--hang-as", str(G_HANG_AS), "--probe-as", "1", "--event-log", args.event_log]
    if any(s.letter in "hj" for s in scenarios):
        extra += ["--sized-as", f"{H_AS}:{n['h_mib']}"]
    if any(s.letter == "i" for s in scenarios):
        for k, (_, count, size, latin) in enumerate(n["i_shapes"]):
            extra += ["--shaped-as", f"{I_FIRST_AS + k}:{count}:{size}:{'latin' if latin else 'ascii'}"]
    server = FixtureServer(args, base, extra)
    started = time.time()
    load = os.getloadavg()
    try:
        for s in scenarios:
            print(f"{s.title} ...", flush=True)
            run_scenario(args, s, reps, server.sized)
    finally:
        server.stop()

    workers = int(os.environ.get("QUESSEL_WORKER_THREADS") or cores)
    header = [
        f"# quessel benchmarks ({'quick smoke run, ' if args.quick else ''}{reps} repetition{'s' if reps > 1 else ''})",
        "",
        f"{cores} cores ({ver['cpu']}), Linux {ver['kernel']}; Python {ver['python']}, uvloop {ver.get('uvloop')}, "
        f"quessel {ver.get('quessel')}, bgpq4 {ver.get('bgpq4', 'not available')}; fixture server "
        f"threads: {args.server_threads}; open-file limit {files}; "
        f"{time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}; load average (1 min) "
        f"{load[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end.",
        "",
        "Median, min and max over the repetitions; each ratio is quessel's figure over the other "
        "client's in the same repetition (for queries/s higher is better, for everything else lower). "
        "Python clients are timed inside their process after a warm-up of 20 sequential queries; "
        "bgpq4's time is its whole process, start-up included, and the C client's its threads' time (so the two bursts "
        "of each in (c) are one run).",
    ]
    out = header[:]
    out += ["", "## Medians", "", summary(scenarios)]
    for s in scenarios:
        out += ["", f"## {s.title}", "", table(s)]
    out += ["", "## Targets", ""]
    missed = 0
    by_letter = {s.letter: s for s in scenarios}
    if not have["quessel"]:
        out.append("quessel was not measured, so no target is judged.")
    for t in targets(workers, base["big_count"], n) if have["quessel"] else []:
        s = by_letter.get(t.letter)
        if s is None:
            continue
        figure, ok = judge(t, s)
        verdict = "not measured" if ok is None else ("met" if ok else "not met")
        if ok is False and not t.aim:
            missed += 1
        out.append(f"- ({t.letter}) {'aim: ' if t.aim else ''}{t.text}: {figure} — **{verdict}**")
    text = "\n".join(out) + "\n"
    print()
    print(text)
    os.makedirs(os.path.dirname(out_md), exist_ok=True)
    with open(out_md, "w") as f:
        f.write(text)
    with open(out_json, "w") as f:
        json.dump({"versions": ver, "cores": cores, "reps": reps,
                   "scenarios": {s.letter: {"title": s.title, "params": s.params, "results": s.results,
                                            "failures": s.failures} for s in scenarios}}, f, indent=1)
    print(f"written: {out_md}, {out_json}")
    # Wrong prefixes from any client fail the run; a missed target does not.
    wrong = [f"{s.letter}/{k}: {v}" for s in scenarios for k, v in s.failures.items()]
    if wrong:
        print("failures:\n  " + "\n  ".join(wrong))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
    ap.add_argument("--scenarios", default="abcdef")
    ap.add_argument("--python", default=sys.executable, help="interpreter with quessel (and uvloop) installed")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--out", default=None, help="markdown results (default BUILD_DIR/results.md)")
    ap.add_argument("--json", default=None, help="raw results (default BUILD_DIR/results.json)")
    ap.add_argument("--server-threads", type=int, default=0, help="fixture threads (default half the cores)")
    ap.add_argument("--c-threads", type=int, default=0, help="C client threads in b (default 4 per core)")
    ap.add_argument("--no-quessel", action="store_true", help="leave quessel out even if it imports")
    ap.add_argument("--require-quessel", action="store_true", help="fail when quessel does not import")
    ap.add_argument("--port", type=int, default=43)
    return ap.parse_args()


def sizes(quick):
    if quick:
        return dict(a=200, b=2000, b_in_flight=200, c=1000, big=100_000, e=2000, f=200)
    return dict(a=2000, b=20_000, b_in_flight=1000, c=1000, big=1_000_000, e=10_000, f=1000)


# ---------------------------------------------------------------------------------------------
# Running things


def run_json(cmd, timeout):
    """Runs one measurement; returns (result dict, None) or (None, failure text)."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=REPO)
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
    return run_json(cmd, timeout)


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
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise SystemExit(f"fixture server did not start: {line!r}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Scenarios


def clients_for(letter, have, args):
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
    return [s for s in S if s.letter in args.scenarios]


def measure(args, s, client):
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


def run_scenario(args, s, reps):
    for c in s.clients:
        s.results[c.key] = []
    for rep in range(reps):
        order = s.clients[rep % len(s.clients):] + s.clients[: rep % len(s.clients)]
        for c in order:
            result, failure = measure(args, s, c)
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
            f"{c.key}={s.metrics[0].fmt.format(s.results[c.key][-1][s.metrics[0].key])}"
            for c in s.clients if s.results[c.key][-1] is not None)
        print(f"  {s.letter} rep {rep + 1}/{reps}: {summary}", flush=True)


# ---------------------------------------------------------------------------------------------
# Tables and targets


def values(s, key, metric):
    return [r[metric] for r in s.results.get(key, []) if r is not None and metric in r]


def ratios(s, q, alt, metric):
    """quessel / alternative within each repetition where both have a result."""
    out = []
    for rq, ra in zip(s.results.get(q, []), s.results.get(alt, [])):
        if rq is not None and ra is not None and ra.get(metric):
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


SUMMARY_COLUMNS = [("q-std", "quessel, stdlib loop"), ("q-uv", "quessel, uvloop"), ("a-std", "asyncio, stdlib loop"),
                   ("a-uv", "asyncio, uvloop"), ("bgpq4", "bgpq4"), ("c", "C client"), ("split", "decode().split()")]


def summary(scenarios):
    """One table of every scenario's medians, client by client: the one the README carries."""
    used = [(k, label) for k, label in SUMMARY_COLUMNS if any(k in s.results for s in scenarios)]
    lines = ["| scenario | " + " | ".join(label for _, label in used) + " |", "|---|" + "---:|" * len(used)]
    for s in scenarios:
        for m in s.metrics:
            cells = []
            for k, _ in used:
                v = values(s, k, m.key)
                cells.append(m.fmt.format(statistics.median(v)) if v else ("failed" if k in s.failures else ""))
            lines.append(f"| ({s.letter}) {m.label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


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


def targets(workers, big_count):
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
    return T


def judge(t, s):
    """Returns (figure text, met?) or (reason, None) when it cannot be judged."""
    if t.q not in s.results or not values(s, t.q, t.metric):
        return f"not measured ({s.failures.get(t.q, 'quessel not available')})", None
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
    v = {"python": subprocess.run([args.python, "-c", "import sys; print(sys.version.split()[0])"],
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
    server = FixtureServer(args, base)
    started = time.time()
    try:
        for s in scenarios:
            print(f"{s.title} ...", flush=True)
            run_scenario(args, s, reps)
    finally:
        server.stop()

    workers = int(os.environ.get("QUESSEL_WORKER_THREADS") or cores)
    header = [
        f"# quessel benchmarks ({'quick smoke run, ' if args.quick else ''}{reps} repetition{'s' if reps > 1 else ''})",
        "",
        f"{cores} cores ({ver['cpu']}), Linux {ver['kernel']}; Python {ver['python']}, uvloop {ver.get('uvloop')}, "
        f"quessel {ver.get('quessel')}, bgpq4 {ver.get('bgpq4', 'not available')}; fixture server "
        f"threads: {args.server_threads}; open-file limit {files}; "
        f"{time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}.",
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
    for t in targets(workers, base["big_count"]) if have["quessel"] else []:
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

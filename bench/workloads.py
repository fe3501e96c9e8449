"""One measurement of one Python client in one scenario, run in a fresh process by run.py:

    python bench/workloads.py CLIENT LOOP SCENARIO '{"param": value, ...}'

CLIENT is quessel or asyncio (bench/asyncio_client.py), LOOP is stdlib or uvloop, SCENARIO one
of a-f, or g1-g3, h, i, j, l (quessel only; see run.py); CLIENT split24 is (j)'s control. Prints one JSON object. Every reply is compared with the synthetic data
after the timed part (the 1,000,000-prefix reply in full only with "check"), and a wrong one
is reported, never counted."""

import asyncio
import gc
import json
import os
import resource
import statistics
import sys
import time

# The synthetic data of bench/prefix_data.hpp.
BIG_BASE = 6_000_000


def prefix(v):
    return f"{1 + v // 65536}.{v // 256 % 256}.{v % 256}.0/24"


def expected(asn, p):
    if asn == p["big_as"]:
        return [prefix(BIG_BASE + j) for j in range(p["big_count"])]
    if 1 <= asn <= p["max_as"]:
        k = p["per_as"]
        return [prefix((asn - 1) * k + j) for j in range(k)]
    return []


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def reset_peak_rss():
    """Makes VmHWM start again from the current RSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class PeakRss:
    """Peak RSS increase over a block, in MiB: VmHWM reset at the start where the kernel
    allows it, else ru_maxrss (then only a peak above the earlier one shows)."""

    def __enter__(self):
        gc.collect()
        self.reset = reset_peak_rss()
        self.before = status_kib("VmRSS") if self.reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return self

    def __exit__(self, *exc):
        after = status_kib("VmHWM") if self.reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        self.mib = (after - self.before) / 1024


def thread_count():
    return len(os.listdir("/proc/self/task"))


def client(name):
    if name == "quessel":
        import quessel

        return quessel.fetch_routes
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from asyncio_client import fetch_routes

    return fetch_routes


def asn_of(i, p):
    return 1 + i % p["as_count"]


def check(results, asns, p, full=True):
    """Count of replies that differ from the data set."""
    bad = 0
    for asn, got in zip(asns, results, strict=True):
        if isinstance(got, BaseException):
            bad += 1
        elif full:
            bad += got != expected(asn, p)
        else:
            want_len = p["big_count"] if asn == p["big_as"] else p["per_as"]
            bad += not (isinstance(got, list) and len(got) == want_len)
    return bad


async def warm_up(fetch, p):
    # The first call builds quessel's runtime and both clients' resolver paths: not measured.
    for i in range(p.get("warm_up", 20)):
        await fetch(asn_of(i, p))


async def sequential(fetch, p):
    n = p["queries"]
    asns = [asn_of(i, p) for i in range(n)]
    results = [None] * n
    t0 = time.perf_counter()
    for i, asn in enumerate(asns):
        results[i] = await fetch(asn)
    elapsed = time.perf_counter() - t0
    return {"us_per_query": elapsed / n * 1e6, "bad": check(results, asns, p)}


async def throughput(fetch, p):
    n, in_flight = p["queries"], p["in_flight"]
    asns = [asn_of(i, p) for i in range(n)]
    results = [None] * n
    next_index = iter(range(n))

    async def worker():
        for i in next_index:
            try:
                results[i] = await fetch(asns[i])
            except Exception as e:
                results[i] = e

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    elapsed = time.perf_counter() - t0
    return {"qps": n / elapsed, "bad": check(results, asns, p)}


async def at_once(fetch, p):
    """The first burst in the process, then a second one: the first also pays for whatever a
    client starts on first need (threads of a pool, for one)."""
    asns = list(range(1, p["ases"] + 1))
    out = {"bad": 0}
    for key in ("ms", "ms_again"):
        t0 = time.perf_counter()
        results = await asyncio.gather(*(fetch(a) for a in asns), return_exceptions=True)
        out[key] = (time.perf_counter() - t0) * 1e3
        out["bad"] += check(results, asns, p)
    return out


async def big_reply(fetch, p):
    with PeakRss() as rss:
        t0 = time.perf_counter()
        result = await fetch(p["big_as"])
        elapsed = time.perf_counter() - t0
    n = len(result)
    if p.get("check"):
        bad = check([result], [p["big_as"]], p)
    else:
        ends = [prefix(BIG_BASE), prefix(BIG_BASE + p["big_count"] - 1)]
        bad = int(n != p["big_count"] or [result[0], result[-1]] != ends)
    return {"s": elapsed, "rss_mib": rss.mib, "prefixes": n, "bad": bad}


async def many_in_flight(fetch, p):
    n = p["calls"]
    asns = [asn_of(i, p) for i in range(n)]
    threads_before = thread_count()
    peak_threads = threads_before
    done = False

    async def sample_threads():
        nonlocal peak_threads
        while not done:
            peak_threads = max(peak_threads, thread_count())
            await asyncio.sleep(0.001)

    sampler = asyncio.create_task(sample_threads())
    with PeakRss() as rss:
        t0 = time.perf_counter()
        results = await asyncio.gather(*(fetch(a) for a in asns), return_exceptions=True)
        elapsed = time.perf_counter() - t0
    done = True
    await sampler
    peak_threads = max(peak_threads, thread_count())
    errors = sum(isinstance(r, BaseException) for r in results)
    first_error = next((repr(r) for r in results if isinstance(r, BaseException)), None)
    return {
        "completed": n - errors,
        "errors": errors,
        "first_error": first_error,
        "threads": peak_threads,
        "threads_before": threads_before,
        "rss_mib": rss.mib,
        "s": elapsed,
        "bad": check(results, asns, p),
    }


async def responsiveness(fetch, p):
    period = 0.001
    worst = 0.0
    ticks = 0
    done = False

    async def ticker():
        nonlocal worst, ticks
        while not done:
            t = time.perf_counter()
            await asyncio.sleep(period)
            worst = max(worst, time.perf_counter() - t - period)
            ticks += 1

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)  # the ticker is running before the queries start
    worst = 0.0
    asns = [asn_of(i, p) for i in range(p["queries"])]
    t0 = time.perf_counter()
    results = await asyncio.gather(*(fetch(a) for a in asns), return_exceptions=True)
    elapsed = time.perf_counter() - t0
    done = True
    await tick
    return {"worst_ms": worst * 1e3, "ticks": ticks, "s": elapsed, "bad": check(results, asns, p)}


# Scenario g: a reply that streams as fast as loopback allows, and what it does to the rest.
# The fixture server's event log (--event-log) tells when it got a query, had written the whole
# stream, and saw a connection closed, in CLOCK_MONOTONIC nanoseconds (time.monotonic_ns).

MAX_SLASH24 = 222 * 65536


def sized_prefixes_ok(result, count):
    """A sized reply (fixture --sized-as): prefix j is that of /24 number j modulo the range."""
    if not isinstance(result, list) or len(result) != count:
        return False
    step = max(1, count // 1000)
    return all(result[j] == prefix(j % MAX_SLASH24) for j in list(range(0, count, step)) + [count - 1])


class Events:
    """Follows the fixture server's event log from where it ends now."""

    def __init__(self, path):
        self.file = open(path)
        self.file.seek(0, os.SEEK_END)
        self.rest = ""
        self.seen = []
        self.seen_ms = []

    def poll(self):
        self.rest += self.file.read()
        *lines, self.rest = self.rest.split("\n")
        for line in lines:
            what, asn, ns = line.split()
            self.seen.append((what, int(asn), int(ns)))

    def find(self, what, asn, after=0):
        self.poll()
        return next((ns for w, a, ns in self.seen if w == what and a == asn and ns >= after), None)

    async def wait(self, what, asn, after=0, limit=60.0):
        deadline = time.monotonic() + limit
        while (ns := self.find(what, asn, after)) is None:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the fixture server logged no {what} {asn}")
            await asyncio.sleep(0.0002)
        return ns


def fillers(fetch, p):
    """Starts workers - 1 small queries: quessel gives tasks to its workers round robin
    (Runtime::next_worker), so the call after these lands on the worker that the call before
    them got, unless that worker receives a large reply and another does not: it is passed over
    then. With one worker there are none."""
    return [fetch(asn_of(i, p)) for i in range(p["workers"] - 1)]


async def settle(futures, p):
    results = await asyncio.gather(*futures, return_exceptions=True)
    return check(results, [asn_of(i, p) for i in range(len(futures))], p)


async def small_latency(fetch, p, events):
    """One round: the small query on the same worker as the call before the round. The ms from
    the call to the registry seeing the query (the worker's part: connect and send) go to
    `events.seen_ms`."""
    others = fillers(fetch, p)
    called = time.monotonic_ns()
    t0 = time.perf_counter()
    got = await fetch(p["small_as"])
    elapsed = time.perf_counter() - t0
    seen = events.find("query", p["small_as"], called)
    if seen is not None:
        events.seen_ms.append((seen - called) / 1e6)
    bad = await settle(others, p) + (got != expected(p["small_as"], p))
    return elapsed * 1e3, time.monotonic_ns(), bad


async def cancel_delay(fetch, p, events):
    """One round: a query that is never answered, on the same worker as the call before the
    round, cancelled once the registry has it; ms from cancel() to the registry seeing its
    connection closed."""
    others = fillers(fetch, p)
    start = time.monotonic_ns()
    hanging = fetch(p["hang_as"])
    await events.wait("query", p["hang_as"], start)
    t0 = time.monotonic_ns()
    hanging.cancel()
    closed = await events.wait("closed", p["hang_as"], t0)
    bad = await settle(others, p) + (not hanging.cancelled())
    return (closed - t0) / 1e6, closed, bad


async def while_streaming(fetch, p, events, one_round):
    """Rounds of `one_round` while a stream of the stream AS arrives, from when the server has
    written its first 32 MiB; those that ended before the server had written the whole stream count. The
    stream is cancelled after the rounds (its list is not what is measured here)."""
    stream_as = p["stream_as"]
    start = time.monotonic_ns()
    stream = fetch(stream_as)
    # Rounds start once the stream is well under way (its windows grown), or over if short.
    while events.find("going", stream_as, start) is None and events.find("sent", stream_as, start) is None:
        await asyncio.sleep(0.0002)
    rounds, bad = [], 0
    # At least one round, even when a short stream (a smoke run's) is over already.
    while not rounds or (len(rounds) < p["rounds"] and not stream.done()
                         and events.find("sent", stream_as, start) is None):
        figure, ended, wrong = await one_round()
        rounds.append((figure, ended))
        bad += wrong
    if not stream.done():
        stream.cancel()
        await asyncio.sleep(0)
    elif not stream.cancelled():
        bad += not sized_prefixes_ok(stream.result(), p["stream_count"])
    stream = None
    sent = events.find("sent", stream_as, start)
    counted = [f for f, ended in rounds if sent is None or ended < sent]
    # The stream's end, written or cut: later queries must not meet what is left of it.
    if sent is None:
        await events.wait("closed", stream_as, start)
    return counted, rounds, bad


def spread(figures, prefix_):
    if not figures:
        return {}
    return {f"{prefix_}_ms": statistics.median(figures), f"{prefix_}_max_ms": max(figures)}


async def stream_latency(fetch, p):
    """(g1) a 2-prefix query on the worker that streams, against the same query idle."""
    events = Events(p["event_log"])
    idle = [(await small_latency(fetch, p, events)) for _ in range(p["idle_rounds"])]
    events.seen_ms = []
    counted, rounds, bad = await while_streaming(fetch, p, events, lambda: small_latency(fetch, p, events))
    out = {"g1_idle_ms": statistics.median(f for f, _, _ in idle), "g1_rounds": len(counted),
           "bad": bad + sum(b for _, _, b in idle)}
    # Without a round inside the stream (one round outlasted it), the first round is the figure.
    out.update(spread(counted or [rounds[0][0]], "g1"))
    out["g1_outlasted"] = not counted
    if events.seen_ms:
        out["g1_seen_ms"] = statistics.median(events.seen_ms)
    return out


async def stream_cancel(fetch, p):
    """(g2) ms from cancel() to the registry seeing the connection closed, for a query on the
    worker that streams, against the same idle."""
    events = Events(p["event_log"])
    idle = [(await cancel_delay(fetch, p, events)) for _ in range(p["idle_rounds"])]
    counted, rounds, bad = await while_streaming(fetch, p, events, lambda: cancel_delay(fetch, p, events))
    out = {"g2_idle_ms": statistics.median(f for f, _, _ in idle), "g2_rounds": len(counted),
           "bad": bad + sum(b for _, _, b in idle)}
    out.update(spread(counted or [rounds[0][0]], "g2"))
    out["g2_outlasted"] = not counted
    return out


async def stream_loop_lateness(fetch, p):
    """(g3) the loop's worst lateness (1 ms ticker) from the call to the completed future, for
    one sized reply; what the caller does with the list afterwards (freeing it, a collection
    that traverses it) is left out: a tick still under way then counts only up to the moment
    the await returned."""
    period = 0.001
    worst = 0.0
    done_at = None
    running = True

    async def ticker():
        nonlocal worst
        while running:
            t = time.perf_counter()
            await asyncio.sleep(period)
            woke = time.perf_counter() if done_at is None else min(time.perf_counter(), done_at)
            worst = max(worst, woke - t - period)

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    worst = 0.0
    t0 = time.perf_counter()
    result = await fetch(p["stream_as"])
    done_at = time.perf_counter()
    running = False
    await tick
    bad = not sized_prefixes_ok(result, p["stream_count"])
    del result
    return {"worst_ms": worst * 1e3, "s": done_at - t0, "bad": int(bad)}


# Scenarios h, i, j: large replies and the caller's loop. Every list is checked after the
# measured part, and what the caller does with it (checking, freeing) is left out.


class Ticker:
    """A 1 ms ticker on the running loop; `worst` is its worst lateness in seconds. Once
    `done_at` is set (a perf_counter time), a tick still under way counts only up to it, as
    (g3) does: what follows the last completion is the caller's, not the client's.

    It also notes the garbage collector's runs (`gc.callbacks`), on any thread: a collection
    traverses every list the caller holds, 2 M items each for the largest replies, whoever
    made them, so `worst_outside_gc` leaves out the ticks that a collection overlapped and
    `gc_worst` is the longest collection."""

    period = 0.001

    def __init__(self):
        self.worst = 0.0
        self.done_at = None
        self.running = True
        self.task = None
        self.ticks = []
        self.collections = []
        self._gc_started = 0.0

    def _on_gc(self, phase, _info):
        if phase == "start":
            self._gc_started = time.perf_counter()
        else:
            self.collections.append((self._gc_started, time.perf_counter()))

    async def start(self):
        self.task = asyncio.create_task(self._run())
        await asyncio.sleep(0.01)
        self.worst = 0.0
        self.ticks.clear()
        gc.callbacks.append(self._on_gc)

    async def _run(self):
        while self.running:
            t = time.perf_counter()
            await asyncio.sleep(self.period)
            woke = time.perf_counter() if self.done_at is None else min(time.perf_counter(), self.done_at)
            self.worst = max(self.worst, woke - t - self.period)
            self.ticks.append((t, woke))

    async def stop(self):
        self.running = False
        await self.task
        gc.callbacks.remove(self._on_gc)

    @property
    def gc_worst(self):
        end = self.done_at if self.done_at is not None else float("inf")
        return max((b - a for a, b in self.collections if a < end), default=0.0)

    def worst_span_outside_gc(self, spans):
        """The longest of `spans` (start, end) that no collection overlapped."""
        return max((b - a for a, b in spans if not any(c < b and d > a for c, d in self.collections)), default=0.0)

    @property
    def worst_outside_gc(self):
        return max((woke - t - self.period for t, woke in self.ticks
                    if not any(a < woke and b > t for a, b in self.collections)), default=0.0)


async def many_large(fetch, p):
    """(h) `count` replies of the sized AS at once: the loop's worst lateness from the calls to
    the last completion, and the latency of 2-prefix queries made one after another meanwhile,
    against the same query idle (before the large ones)."""
    small_as = p["small_as"]
    bad = 0
    idle = []
    for _ in range(p["idle_rounds"]):
        t = time.perf_counter()
        got = await fetch(small_as)
        idle.append((time.perf_counter() - t) * 1e3)
        bad += got != expected(small_as, p)
    ticker = Ticker()
    await ticker.start()
    left = p["count"]
    done_at = 0.0

    def completed(_):
        nonlocal left, done_at
        left -= 1
        if left == 0:
            done_at = ticker.done_at = time.perf_counter()

    t0 = time.perf_counter()
    large = [asyncio.ensure_future(fetch(p["large_as"])) for _ in range(p["count"])]
    for f in large:
        f.add_done_callback(completed)
    meanwhile, spans = [], []
    while left or not meanwhile:
        t = time.perf_counter()
        got = await fetch(small_as)
        end = time.perf_counter()
        meanwhile.append((end - t) * 1e3)
        spans.append((t, end))
        bad += got != expected(small_as, p)
    await ticker.stop()
    results = await asyncio.gather(*large, return_exceptions=True)
    bad += sum(not sized_prefixes_ok(r, p["large_count"]) for r in results)
    # The control: a young collection over as many fresh lists of the same prefixes, made by
    # bytes.decode().split(): what the collector costs any client that holds such lists.
    block = "\n".join(results[0]).encode() if isinstance(results[0], list) else b""
    del results, large
    gc.collect()
    control = [block.decode().split() for _ in range(p["count"])]
    t = time.perf_counter()
    gc.collect(0)
    control_gc_ms = (time.perf_counter() - t) * 1e3
    del control
    return {"worst_ms": ticker.worst * 1e3, "outside_gc_ms": ticker.worst_outside_gc * 1e3,
            "gc_ms": ticker.gc_worst * 1e3, "control_gc_ms": control_gc_ms,
            "s": done_at - t0, "small_idle_ms": statistics.median(idle),
            "small_ms": max(meanwhile), "small_median_ms": statistics.median(meanwhile),
            "small_outside_gc_ms": ticker.worst_span_outside_gc(spans) * 1e3,
            "small_rounds": len(meanwhile), "bad": bad}


def shaped_ok(result, p):
    """A shaped reply (fixture --shaped-as): `count` prefixes of "a" repeated, the first
    character "é" (2 bytes) when latin."""
    if not isinstance(result, list) or len(result) != p["shape_count"]:
        return False
    first = "é" if p["shape_latin"] else "a"
    length = p["shape_bytes"] - (1 if p["shape_latin"] else 0)
    return all(len(x) == length and x[0] == first and x.count("a") == length - (first != "a") for x in result)


async def shaped_lateness(fetch, p):
    """(i) the loop's worst lateness (1 ms ticker) from the call to the completed future, for
    one reply of a shape that a prefix count does not see: one huge prefix, or few long ones
    that start with a non-ASCII character."""
    ticker = Ticker()
    await ticker.start()
    t0 = time.perf_counter()
    result = await fetch(p["shape_as"])
    ticker.done_at = time.perf_counter()
    await ticker.stop()
    bad = not shaped_ok(result, p)
    del result
    return {"worst_ms": ticker.worst * 1e3, "s": ticker.done_at - t0, "bad": int(bad)}


def rss_mib():
    return status_kib("VmRSS") / 1024


async def memory_kept(fetch, p):
    """(j) resident memory kept after `count` replies of the sized AS at once are awaited and
    dropped: per round, over the RSS after the warm-up, once the lists are freed, collected and
    the process has been idle `idle_s` (long enough for a pool's idle threads to leave)."""
    gc.collect()
    baseline = rss_mib()
    kept, threads, bad = [], [], 0
    for _ in range(p["rounds"]):
        results = await asyncio.gather(*(fetch(p["large_as"]) for _ in range(p["count"])), return_exceptions=True)
        bad += sum(not sized_prefixes_ok(r, p["large_count"]) for r in results)
        del results
        gc.collect()
        await asyncio.sleep(p["idle_s"])
        kept.append(rss_mib() - baseline)
        threads.append(thread_count())
    return kept_figures(baseline, kept, threads, bad)


def kept_figures(baseline, kept, threads, bad):
    return {"kept_median_mib": statistics.median(kept), "kept_worst_mib": max(kept), "kept_mib": kept,
            "baseline_mib": baseline, "threads_after": threads, "bad": bad,
            "gil": getattr(sys, "_is_gil_enabled", lambda: True)()}


def split_on_threads(p):
    """(j)'s control: the same replies fetched and made into lists by `decode().split()`, each
    on a thread of its own (blocking sockets), all at once; the same rounds and idle wait."""
    import socket
    import threading

    def one(i, out, barrier):
        barrier.wait()
        with socket.create_connection((p["host"], p["port"])) as conn, conn.makefile("rb") as f:
            conn.sendall(b"!gAS%d\n" % p["large_as"])
            header = f.readline()
            block = f.read(int(header[1:]))
        out[i] = block.decode().split()

    gc.collect()
    baseline = rss_mib()
    kept, threads, bad = [], [], 0
    for _ in range(p["rounds"]):
        out = [None] * p["count"]
        barrier = threading.Barrier(p["count"])
        workers = [threading.Thread(target=one, args=(i, out, barrier)) for i in range(p["count"])]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        bad += sum(not sized_prefixes_ok(r, p["large_count"]) for r in out)
        del out, workers
        gc.collect()
        time.sleep(p["idle_s"])
        kept.append(rss_mib() - baseline)
        threads.append(thread_count())
    return kept_figures(baseline, kept, threads, bad)


# Scenario l: loops in threads of their own, each making queries as (b) does.


def loops_in_threads(fetch, loop_name, p):
    """(l) `loops` threads, each running a loop of its own that makes queries/loops queries
    with `in_flight` in flight, after its own warm-up; queries/s over the span from the first
    loop's start (all start at a barrier) to the last one's end."""
    import threading

    n = p["loops"]
    per = p["queries"] // n
    barrier = threading.Barrier(n)
    spans, bad, errors = [None] * n, [0] * n, []

    def run(i):
        async def go():
            await warm_up(fetch, p)
            barrier.wait()
            t0 = time.perf_counter()
            r = await throughput(fetch, dict(p, queries=per))
            spans[i] = (t0, time.perf_counter())
            bad[i] = r["bad"]

        try:
            with new_runner(loop_name) as runner:
                runner.run(go())
        except BaseException as e:  # reported by the main thread
            barrier.abort()
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"a loop failed: {errors[0]}")
    start, end = min(s for s, _ in spans), max(e for _, e in spans)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    return {"qps": per * n / (end - start), "loops": n, "gil": gil, "bad": sum(bad)}


def new_runner(loop_name):
    if loop_name == "uvloop":
        import uvloop

        return asyncio.Runner(loop_factory=uvloop.new_event_loop)
    return asyncio.Runner()


# Scenario k: a query whose reply ends while the lookups of many others hang on a slow name
# server (bench/slow_name_server.py, in a process of its own).

K_PREFIXES = ["192.0.2.0/24", "198.51.100.0/24"]  # slow_name_server.py's measured reply


async def lookups_hang(fetch, p):
    """(k) ms from the last byte of a query's reply to its completed future, while the lookups
    of `others` queries started meanwhile hang for `hang_s` s; they complete afterwards, and
    are checked. Needs a resolver that asks 127.0.0.1:53 (run.py sees to it)."""
    server = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_name_server.py"),
        str(p["hang_s"]), str(p["reply_after_s"]), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    async def expect(word):
        line = (await asyncio.wait_for(server.stdout.readline(), 60)).decode().split()
        if not line or line[0] != word:
            raise RuntimeError(f"slow name server: expected {word!r}, got {line!r}")
        return line[1:]

    async def command(word):
        server.stdin.write(word.encode() + b"\n")
        await server.stdin.drain()

    try:
        await expect("ready")
        await warm_up(fetch, dict(p, warm_up=20))
        await command("measure")
        await expect("ok")
        measured = fetch(p["measured_as"])
        await expect("query")
        asns = [asn_of(i, p) for i in range(p["others"])]
        others = [fetch(a) for a in asns]
        await command("go")
        result = await measured
        done = time.monotonic_ns()
        sent, hanging = map(int, await expect("sent"))
        results = await asyncio.gather(*others, return_exceptions=True)
    finally:
        server.stdin.close()
        await server.wait()
    return {"k_ms": (done - sent) / 1e6, "hanging": hanging,
            "bad": check(results, asns, p) + (result != K_PREFIXES)}


SCENARIOS = {
    "a": sequential,
    "b": throughput,
    "c": at_once,
    "d": big_reply,
    "e": many_in_flight,
    "f": responsiveness,
    "g1": stream_latency,
    "g2": stream_cancel,
    "g3": stream_loop_lateness,
    "h": many_large,
    "i": shaped_lateness,
    "j": memory_kept,
    "k": lookups_hang,
}

# Scenarios that run their own loops, in threads of their own.
THREADED = {"l": loops_in_threads}


def split_alone(p):
    """The floor of scenario d for any Python client: data.decode().split() of the block,
    with the result on fresh memory."""
    data = (" ".join(expected(p["big_as"], p)) + "\n").encode()
    with PeakRss() as rss:
        t0 = time.perf_counter()
        result = data.decode().split()
        elapsed = time.perf_counter() - t0
    return {"s": elapsed, "rss_mib": rss.mib, "prefixes": len(result), "bad": int(len(result) != p["big_count"])}


def main():
    name, loop_name, scenario, params = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    if name == "split":
        json.dump(split_alone(params), sys.stdout)
        sys.stdout.write("\n")
        return
    if name == "split24":
        json.dump(split_on_threads(params), sys.stdout)
        sys.stdout.write("\n")
        return
    fetch = client(name)
    if scenario in THREADED:
        json.dump(THREADED[scenario](fetch, loop_name, params), sys.stdout)
        sys.stdout.write("\n")
        return
    runner = new_runner(loop_name)

    async def measure():
        await warm_up(fetch, params)
        return await SCENARIOS[scenario](fetch, params)

    with runner:
        result = runner.run(measure())
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

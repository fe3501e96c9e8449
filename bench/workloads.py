"""One measurement of one Python client in one scenario, run in a fresh process by run.py:

    python bench/workloads.py CLIENT LOOP SCENARIO '{"param": value, ...}'

CLIENT is quessel or asyncio (bench/asyncio_client.py), LOOP is stdlib or uvloop, SCENARIO one
of a-f, or g1-g3 (quessel only; see run.py). Prints one JSON object. Every reply is compared with the synthetic data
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
    them got. With one worker there are none."""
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
}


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
    fetch = client(name)
    if loop_name == "uvloop":
        import uvloop

        runner = asyncio.Runner(loop_factory=uvloop.new_event_loop)
    else:
        runner = asyncio.Runner()

    async def measure():
        await warm_up(fetch, params)
        return await SCENARIOS[scenario](fetch, params)

    with runner:
        result = runner.run(measure())
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

"""One measurement of one Python client in one scenario, run in a fresh process by run.py:

    python bench/workloads.py CLIENT LOOP SCENARIO '{"param": value, ...}'

CLIENT is quessel or asyncio (bench/asyncio_client.py), LOOP is stdlib or uvloop, SCENARIO one
of a-f (see run.py). Prints one JSON object. Every reply is compared with the synthetic data
after the timed part (the 1,000,000-prefix reply in full only with "check"), and a wrong one
is reported, never counted."""

import asyncio
import gc
import json
import os
import resource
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
    for asn, got in zip(asns, results):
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


SCENARIOS = {
    "a": sequential,
    "b": throughput,
    "c": at_once,
    "d": big_reply,
    "e": many_in_flight,
    "f": responsiveness,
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

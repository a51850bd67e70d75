"""One measurement of one client in one scenario, in a process of its own.

    python bench/measure.py --client kestrum --operation walk --port 1161 \
        [--version 2|3] [--threads N] [--repeat 5] [--budget 10] \
        [--gets 1000] [--max-repetitions 25] [--warmup full|light]
    python bench/measure.py --client kestrum --operation fleet \
        --ports 1161,1162,... [--pool N] [--repeat 5] [--budget 10]

Opens one client (one per thread with --threads), warms up untimed (full:
one run of the operation itself; light: ten GETs per client, for runs of
many operations at once, where a full run would cost as much as a timed
one), then times it up to --repeat times, stopping early once
--budget seconds of timed runs are spent (at least one timed run). With
--threads N every run is N operations at once: in N threads, or as N asyncio
tasks for clients built on asyncio.

--operation fleet polls every agent of --ports once per run (the adapter's
poll(): open, GET sysUpTime.0, bulk walk, close): with --pool N in a pool of
N threads, with --pool 0 as one asyncio task per agent (asyncio clients),
with --pool -1 all in one call of the adapter's poll_all() (kestrum.gather,
each result handed out as it ends), with --pool -2 in one of its
poll_all_list() (kestrum.gather returning every result at once).
Its warm-up is one whole run.

Prints one JSON line: {"seconds": [...], "cpu": [...], "peak_mib": [...],
"maxrss_mib": M, "counts": [...]}: each timed run's wall time, the user and
system time the process spent in it, and how far its resident size rose
above where it was when the run started (the kernel's high-water mark, reset
before each run); the process's largest resident size at the end; and what
each operation of the last run returned (objects walked, values got).
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import importlib
import json
import resource
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from clients import ADAPTERS  # noqa: E402
from clients.target import Target  # noqa: E402


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--client", required=True, choices=sorted(ADAPTERS))
    p.add_argument("--operation", required=True, choices=("walk", "bulkwalk", "get", "fleet"))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--version", type=int, choices=(2, 3), default=2)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--budget", type=float, default=10.0)
    p.add_argument("--gets", type=int, default=1000)
    p.add_argument("--max-repetitions", type=int, default=25)
    p.add_argument("--warmup", choices=("full", "light"), default="full")
    p.add_argument("--ports", type=lambda s: [int(x) for x in s.split(",")], default=None)
    p.add_argument(
        "--pool",
        type=int,
        default=0,
        help="fleet: threads; 0: asyncio tasks; -1, -2: one call (poll_all, poll_all_list)",
    )
    return p.parse_args(argv)


class Runner:
    """Runs an adapter's operations, on an event loop when it is asyncio-based."""

    def __init__(self, adapter, args: argparse.Namespace) -> None:
        self.adapter = adapter
        self.args = args
        self.loop = asyncio.new_event_loop() if adapter.ASYNC else None

    def open(self, target: Target):
        if self.loop:
            return self.loop.run_until_complete(self.adapter.Client.create(target))
        return self.adapter.Client(target)

    def _call(self, client, operation: str | None = None):
        a = self.args
        operation = operation or a.operation
        if operation == "light":
            return client.gets(10)
        if operation == "walk":
            return client.walk()
        if a.operation == "bulkwalk":
            return client.bulkwalk(a.max_repetitions)
        return client.gets(a.gets)

    def run(self, clients: list, operation: str | None = None) -> tuple[float, list[int]]:
        """One run: every client's operation at once. Returns its wall time
        and what each operation returned."""
        if self.loop:

            async def together():
                return await asyncio.gather(*(self._call(c, operation) for c in clients))

            start = time.perf_counter()
            counts = self.loop.run_until_complete(together())
            return time.perf_counter() - start, list(counts)
        if len(clients) == 1:
            start = time.perf_counter()
            count = self._call(clients[0], operation)
            return time.perf_counter() - start, [count]
        return self._run_threads(clients, operation)

    def _run_threads(self, clients: list, operation: str | None) -> tuple[float, list[int]]:
        counts: list = [None] * len(clients)
        errors: list[BaseException] = []
        ready = threading.Barrier(len(clients) + 1)

        def work(i: int) -> None:
            ready.wait()
            try:
                counts[i] = self._call(clients[i], operation)
            except BaseException as exc:  # noqa: BLE001 - reported by the main thread
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        ready.wait()  # every thread is up: the clock starts as they are let go
        start = time.perf_counter()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - start
        if errors:
            raise errors[0]
        return elapsed, counts


class FleetRunner:
    """Polls every agent of a fleet once per run, in a thread pool or as
    asyncio tasks."""

    def __init__(self, adapter, args: argparse.Namespace, targets: list[Target]) -> None:
        self.adapter = adapter
        self.args = args
        self.targets = targets
        if args.pool < 0:
            self.pool = self.loop = None
        elif args.pool > 0:
            self.pool = concurrent.futures.ThreadPoolExecutor(args.pool)
            self.loop = None
        else:
            self.pool = None
            self.loop = asyncio.new_event_loop()

    def run(self) -> tuple[float, list[int]]:
        poll, repetitions = self.adapter.poll, self.args.max_repetitions
        if self.args.pool < 0:
            start = time.perf_counter()
            poll_all = self.adapter.poll_all if self.args.pool == -1 else self.adapter.poll_all_list
            counts = poll_all(self.targets, repetitions)
            return time.perf_counter() - start, counts
        if self.pool:
            start = time.perf_counter()
            counts = list(self.pool.map(lambda t: poll(t, repetitions), self.targets))
            return time.perf_counter() - start, counts

        async def together():
            return await asyncio.gather(*(poll(t, repetitions) for t in self.targets))

        start = time.perf_counter()
        counts = self.loop.run_until_complete(together())
        return time.perf_counter() - start, list(counts)


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def reset_peak() -> int:
    """Resets the kernel's record of the process's largest resident size and
    returns the resident size now, in KiB."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass  # the peak then counts from the start of the process
    return _status_kib("VmRSS")


def peak_growth_mib(rss_before_kib: int) -> float:
    return max(0, _status_kib("VmHWM") - rss_before_kib) / 1024


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    adapter = importlib.import_module(ADAPTERS[args.client])
    if args.threads > 1 and adapter.PARALLEL is None:
        print(f"{adapter.NAME} cannot run operations at once", file=sys.stderr)
        return 2
    if args.operation == "fleet":
        if (
            not hasattr(adapter, "poll")
            or (args.pool == 0 and not adapter.ASYNC)
            or (args.pool < 0 and not hasattr(adapter, "poll_all"))
        ):
            print(f"{adapter.NAME} cannot poll a fleet that way", file=sys.stderr)
            return 2
        targets = [Target(host=args.host, port=port, version=2) for port in args.ports or []]
        fleet = FleetRunner(adapter, args, targets)
        run = fleet.run
    else:
        target = Target(host=args.host, port=args.port, version=args.version)
        runner = Runner(adapter, args)
        clients = [runner.open(target) for _ in range(args.threads)]
        runner.run(clients, "light" if args.warmup == "light" else None)

        def run() -> tuple[float, list[int]]:
            return runner.run(clients)

    if args.operation == "fleet":
        run()  # the warm-up: one whole run
    seconds: list[float] = []
    cpu: list[float] = []
    peaks: list[float] = []
    counts: list[int] = []
    while len(seconds) < args.repeat and (not seconds or sum(seconds) < args.budget):
        rss_before = reset_peak()
        cpu_before = cpu_seconds()
        elapsed, counts = run()
        cpu.append(cpu_seconds() - cpu_before)
        peaks.append(peak_growth_mib(rss_before))
        seconds.append(elapsed)
    maxrss_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(
        json.dumps(
            {
                "seconds": seconds,
                "cpu": cpu,
                "peak_mib": peaks,
                "maxrss_mib": maxrss_mib,
                "counts": counts,
            }
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

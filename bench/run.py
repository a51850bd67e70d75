"""Builds the benchmark programs, sets up the clients, and measures kestrum
against the other Python SNMP clients and against the floor client, all on
benchmark agents over loopback that add a round trip of 0, 0.5 or 5 ms to
every exchange, and polling a fleet of 200 agents. See bench/README.md.

    python3 bench/run.py [--rounds 3] [--repeat 3] [--budget 10]
                         [--clients kestrum,floor,...] [--scenarios walk_getnext,...]
                         [--no-setup] [--no-memory] [--report-only]

Measurements are interleaved: each round runs every scenario for every
client (in an order that rotates from round to round), each measurement in a
fresh process. Results go to bench/results/: results.json (every
measurement), results.md (medians, ratios, targets, the machine) and
bench.png.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
VENV = BENCH / ".venv"
PYTHON = VENV / "bin" / "python"
BUILD = BENCH / "build" / "release"
WHEEL_BUILD = BENCH / "build" / "wheel"
RESULTS = BENCH / "results"

sys.path.insert(0, str(BENCH))
from clients.target import V3_AUTH_PASS, V3_PRIV_PASS, V3_USER  # noqa: E402

OBJECTS = 10_000
MEMORY_OBJECTS = 100_000
GETS = 1_000
MAX_REPETITIONS = 25
# The fleet: this many agents (ports of one agent process), each with a
# table of 24 rows and 10 columns.
FLEET_AGENTS = 200
FLEET_OBJECTS = 240
# The large fleet, at 5 ms, for the pollers that can drive it in one process.
LARGE_FLEET_AGENTS = 5_000
# No measurement may run longer than this; a hung client ends as a failure.
MEASUREMENT_LIMIT_S = 900
# The agents stop by themselves after this, whatever happens to the harness.
AGENT_LIFETIME_S = 4 * 3600


@dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    operation: str  # walk, bulkwalk, get or fleet
    version: int = 2
    threads: int = 1
    # main: every client; scaling: kestrum's thread scaling; fleet: the
    # fleet's pollers
    group: str = "main"
    rtt_us: int = 0  # the round trip the agent adds to every exchange
    objects: int = OBJECTS  # in the agent's table, which the walks cover
    agents: int = FLEET_AGENTS  # in a fleet

    @property
    def expected(self) -> int:
        if self.operation == "get":
            return GETS
        if self.operation == "fleet":
            return 1 + self.objects  # sysUpTime.0 and the table
        return self.objects


def _delayed(rtt_us: int, getnext_objects: int) -> list[Scenario]:
    """The walks at a round trip: GETNEXT walks cost a round trip an object,
    so they cover a smaller table."""
    at = f"{rtt_us / 1000:g} ms"
    return [
        Scenario(
            f"walk_getnext_rtt{rtt_us}",
            f"GETNEXT walk, {getnext_objects:,} objects, {at}",
            "walk",
            rtt_us=rtt_us,
            objects=getnext_objects,
        ),
        Scenario(
            f"walk_getbulk_rtt{rtt_us}",
            f"GETBULK walk, {OBJECTS:,} objects, {at}",
            "bulkwalk",
            rtt_us=rtt_us,
        ),
        Scenario(
            f"parallel4_walk_rtt{rtt_us}",
            f"4 GETNEXT walks at once, {getnext_objects:,} objects each, {at}",
            "walk",
            threads=4,
            rtt_us=rtt_us,
            objects=getnext_objects,
        ),
    ]


SCENARIOS = (
    [
        Scenario("walk_getnext", "GETNEXT walk, 10,000 objects", "walk"),
        Scenario("walk_getbulk", "GETBULK walk (max-repetitions 25)", "bulkwalk"),
        Scenario("get_1000", "1,000 GETs, one after the other", "get"),
        Scenario("v3_walk_getnext", "GETNEXT walk, SNMPv3 authPriv", "walk", version=3),
        Scenario("v3_walk_getbulk", "GETBULK walk, SNMPv3 authPriv", "bulkwalk", version=3),
        Scenario("parallel4_walk", "4 GETNEXT walks at once", "walk", threads=4),
    ]
    + [
        Scenario(
            f"threads{n}_walk",
            f"{n} GETNEXT walk{'s' * (n > 1)} at once",
            "walk",
            threads=n,
            group="scaling",
        )
        for n in (1, 2, 4, 8)
    ]
    + _delayed(500, 2_000)
    + _delayed(5000, 200)
    + [
        Scenario(
            f"fleet_rtt{rtt_us}",
            f"fleet of {FLEET_AGENTS} agents, {rtt_us / 1000:g} ms",
            "fleet",
            group="fleet",
            rtt_us=rtt_us,
            objects=FLEET_OBJECTS,
        )
        for rtt_us in (500, 5000)
    ]
    + [
        Scenario(
            "fleet5000_rtt5000",
            f"fleet of {LARGE_FLEET_AGENTS:,} agents, 5 ms",
            "fleet",
            group="fleet",
            rtt_us=5000,
            objects=FLEET_OBJECTS,
            agents=LARGE_FLEET_AGENTS,
        )
    ]
)

CLIENTS = ["kestrum", "floor", "gufo-snmp", "pysnmp", "puresnmp"]
SCALING_CLIENTS = ["kestrum", "floor"]
# The fleet's pollers: (adapter, threads in the pool; 0 for asyncio tasks; -1
# and -2 for one gather handing results out, or returning them all).
FLEET_CLIENTS = {
    "kestrum-gather": ("kestrum", -1),
    "kestrum-gather-list": ("kestrum", -2),
    "kestrum-16": ("kestrum", 16),
    "kestrum-64": ("kestrum", 64),
    "gufo-snmp-async": ("gufo-snmp-async", 0),
    "gufo-snmp-16": ("gufo-snmp", 16),
    "gufo-snmp-64": ("gufo-snmp", 64),
    "pysnmp-async": ("pysnmp", 0),
}
# Those that poll the large fleet: one call, or asyncio tasks (a thread pool
# of 64 at 5 ms takes 5,000 / 64 rounds of twelve round trips, 4.7 s,
# whatever the client).
LARGE_FLEET_CLIENTS = ["kestrum-gather", "kestrum-gather-list", "gufo-snmp-async"]

# Measurements that cannot succeed, found out once and not repeated every
# round (each attempt costs minutes before it fails).
KNOWN_FAILURES = {
    ("puresnmp", "v3_walk_getnext"): (
        "cannot finish: at about 15 ms a request the walk outlasts the 150 s time "
        "window, and puresnmp neither advances its copy of the engine time nor "
        "resynchronises on the agent's notInTimeWindow report"
    ),
}


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


# ---- set-up ----


def run_checked(command: list, **kwargs) -> None:
    log("$ " + " ".join(str(c) for c in command))
    subprocess.run(command, check=True, **kwargs)


def set_up() -> None:
    """The bench environment, the agent and floor (Release), and kestrum
    built from this repository into the bench environment."""
    if not PYTHON.exists():
        run_checked([sys.executable, "-m", "venv", str(VENV)])
    pip = [str(PYTHON), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    run_checked(pip + ["-r", str(BENCH / "requirements.txt")])
    cmake = str(VENV / "bin" / "cmake")
    env = dict(os.environ, PATH=f"{VENV / 'bin'}:{os.environ['PATH']}")
    run_checked(
        [
            cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DKESTRUM_BUILD_BENCH=ON", "-DKESTRUM_BUILD_MODULE=OFF",
        ],
        env=env,
    )  # fmt: skip
    run_checked([cmake, "--build", str(BUILD), "--target", "bench_agent", "floor_client"], env=env)
    try:
        run_checked(
            pip + ["--no-build-isolation", "-C", f"build-dir={WHEEL_BUILD}", str(ROOT)], env=env
        )
    except subprocess.CalledProcessError:
        log("kestrum could not be built; its measurements will fail")


def kestrum_importable() -> str | None:
    probe = "import kestrum, kestrum.client_intf; kestrum.Session"
    done = subprocess.run([str(PYTHON), "-c", probe], capture_output=True, text=True)
    return None if done.returncode == 0 else done.stderr.strip().splitlines()[-1]


# ---- the agent ----


class Agent:
    """One benchmark agent process. With endpoints > 1 it listens on that
    many ports (self.ports), as that many agents."""

    def __init__(
        self, objects: int, threads: int, delay_us: int = 0, endpoints: int = 1, poll_us: int = 2000
    ) -> None:
        command = [
            str(BUILD / "bench_agent"), "--port", "0", "--objects", str(objects),
            "--threads", str(threads), "--lifetime", str(AGENT_LIFETIME_S), "--with-parent", "1",
            "--v3-user", V3_USER, "--v3-auth-pass", V3_AUTH_PASS, "--v3-priv-pass", V3_PRIV_PASS,
            "--delay-us", str(delay_us), "--endpoints", str(endpoints), "--poll-us", str(poll_us),
        ]  # fmt: skip
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if len(words) != endpoints or not all(w.isdigit() for w in words):
            self.stop()
            raise RuntimeError("the benchmark agent did not start")
        self.ports = [int(w) for w in words]
        self.port = self.ports[0]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Agents:
    """The agents the scenarios need, each started when first wanted: one
    per round trip and table size, and one of many endpoints per round trip
    for the fleet."""

    def __init__(self) -> None:
        self.running: dict[tuple, Agent] = {}

    def for_scenario(self, scenario: Scenario) -> Agent:
        fleet = scenario.group == "fleet"
        key = (scenario.rtt_us, scenario.objects, scenario.agents if fleet else 0)
        if key not in self.running:
            if fleet:
                # Few workers, none polling: the fleet's pollers keep every
                # processor they can get busy, and a worker spinning beside
                # them would take processors from them.
                # The large fleet's sockets are spread over more of them.
                workers = 4 if scenario.agents <= FLEET_AGENTS else 8
                agent = Agent(
                    scenario.objects, workers, scenario.rtt_us, endpoints=scenario.agents, poll_us=0
                )
            else:
                # Enough workers that eight managers at once don't queue.
                threads = min(16, max(2, os.cpu_count() or 2))
                agent = Agent(scenario.objects, threads, scenario.rtt_us)
            log(f"agent for {scenario.rtt_us} us, {scenario.objects} objects: port {agent.port}")
            self.running[key] = agent
        return self.running[key]

    def stop(self) -> None:
        for agent in self.running.values():
            agent.stop()


# ---- measurements ----


def command_for(
    client: str, scenario: Scenario, agent: Agent, args: argparse.Namespace
) -> list[str]:
    port = agent.port
    if client == "floor":
        command = [
            str(BUILD / "floor_client"), "--port", str(port), "--scenario", scenario.operation,
            "--threads", str(scenario.threads), "--repeat", str(args.repeat),
            "--budget", str(args.budget), "--gets", str(GETS),
            "--max-repetitions", str(MAX_REPETITIONS),
        ]  # fmt: skip
        if scenario.rtt_us:
            # No answer comes within a poll over a round trip: the floor
            # sleeps at once there, as kestrum does, so that its CPU time is
            # the least a manager can spend waiting.
            command += ["--poll-us", "0"]
        if scenario.version == 3:
            command += [
                "--v3-user",
                V3_USER,
                "--v3-auth-pass",
                V3_AUTH_PASS,
                "--v3-priv-pass",
                V3_PRIV_PASS,
            ]
        return command
    common = [
        str(PYTHON), str(BENCH / "measure.py"),
        "--repeat", str(args.repeat), "--budget", str(args.budget),
        "--max-repetitions", str(MAX_REPETITIONS),
    ]  # fmt: skip
    if scenario.operation == "fleet":
        adapter, pool = FLEET_CLIENTS[client]
        return common + [
            "--client", adapter, "--operation", "fleet", "--port", str(port),
            "--ports", ",".join(map(str, agent.ports)), "--pool", str(pool),
        ]  # fmt: skip
    # A full warm-up is one run of the operation; over a round trip that
    # costs as much as a timed run and warms nothing that ten GETs don't.
    light = scenario.threads > 1 or scenario.rtt_us > 0
    return common + [
        "--client", client, "--operation", scenario.operation,
        "--port", str(port), "--version", str(scenario.version), "--threads", str(scenario.threads),
        "--gets", str(GETS), "--warmup", "light" if light else "full",
    ]  # fmt: skip


def measure(
    client: str, scenario: Scenario, agent: Agent, args: argparse.Namespace, round_: int
) -> dict:
    record = {
        "client": client,
        "scenario": scenario.key,
        "round": round_,
        "seconds": [],
        "cpu": [],
        "counts": [],
    }
    try:
        done = subprocess.run(
            command_for(client, scenario, agent, args),
            capture_output=True,
            text=True,
            timeout=MEASUREMENT_LIMIT_S,
            env=dict(os.environ, PYTHONWARNINGS="ignore"),
        )
    except subprocess.TimeoutExpired:
        record["error"] = f"no result within {MEASUREMENT_LIMIT_S} s"
        return record
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        tail = (done.stderr.strip().splitlines() or ["(no message)"])[-1]
        record["error"] = f"exit {done.returncode}: {tail}"
        return record
    data = json.loads(lines[-1])
    for field in ("seconds", "cpu", "peak_mib", "maxrss_mib"):
        if field in data:
            record[field] = data[field]
    counts = data["counts"]
    wanted_each = scenario.expected
    wanted = len(agent.ports) if scenario.operation == "fleet" else scenario.threads
    if counts != [wanted_each] * wanted:
        shown = counts if len(counts) <= 8 else sorted(set(counts))
        record["error"] = (
            f"got {shown} values in {len(counts)} operations, expected {wanted_each} in {wanted}"
        )
    else:
        record["counts"] = counts if len(counts) <= 8 else [wanted_each, len(counts)]
    return record


def plan(args: argparse.Namespace) -> list[tuple[Scenario, str]]:
    pairs = []
    for scenario in SCENARIOS:
        if args.scenarios and scenario.key not in args.scenarios:
            continue
        clients = {"scaling": SCALING_CLIENTS, "fleet": list(FLEET_CLIENTS)}.get(
            scenario.group, CLIENTS
        )
        if scenario.group == "fleet" and scenario.agents > FLEET_AGENTS:
            clients = LARGE_FLEET_CLIENTS
        for client in clients:
            adapter = FLEET_CLIENTS[client][0] if scenario.group == "fleet" else client
            if args.clients and adapter not in args.clients and client not in args.clients:
                continue
            if (client, scenario.key) in KNOWN_FAILURES:
                continue
            pairs.append((scenario, client))
    return pairs


def machine() -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = subprocess.run(
        [
            str(PYTHON), "-c",
            "import importlib.metadata as m, platform, json\n"
            "names = ['kestrum', 'gufo_snmp', 'pysnmp', 'puresnmp', 'puresnmp-crypto']\n"
            "out = {'python': platform.python_version()}\n"
            "for n in names:\n"
            "    try: out[n] = m.version(n)\n"
            "    except m.PackageNotFoundError: out[n] = None\n"
            "print(json.dumps(out))",
        ],
        capture_output=True, text=True,
    )  # fmt: skip
    info = json.loads(versions.stdout) if versions.returncode == 0 else {}
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "python": info.pop("python", platform.python_version()),
        "packages": info,
    }


def memory_check(args: argparse.Namespace) -> dict | None:
    agent = Agent(MEMORY_OBJECTS, threads=1)
    try:
        log(f"memory check: {MEMORY_OBJECTS} objects, ten walks of each kind")
        done = subprocess.run(
            [
                str(PYTHON),
                str(BENCH / "memory_check.py"),
                "--port",
                str(agent.port),
                "--objects",
                str(MEMORY_OBJECTS),
            ],
            capture_output=True,
            text=True,
            timeout=MEASUREMENT_LIMIT_S,
        )
    except subprocess.TimeoutExpired:
        return {"error": f"no result within {MEASUREMENT_LIMIT_S} s"}
    finally:
        agent.stop()
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["(no message)"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeat", type=int, default=3, help="timed runs per measurement, at most")
    p.add_argument(
        "--budget", type=float, default=10.0, help="seconds of timed runs per measurement"
    )
    p.add_argument("--clients", type=lambda s: s.split(","), default=None)
    p.add_argument("--scenarios", type=lambda s: s.split(","), default=None)
    p.add_argument(
        "--no-setup", action="store_true", help="use the built programs and the venv as they are"
    )
    p.add_argument("--no-memory", action="store_true", help="skip the memory check")
    p.add_argument("--report-only", action="store_true", help="redo the report from results.json")
    p.add_argument(
        "--results", type=Path, default=RESULTS, help="the folder for results (bench/results)"
    )
    args = p.parse_args(argv)

    results_dir = args.results
    results_dir.mkdir(parents=True, exist_ok=True)
    results_file = results_dir / "results.json"
    if not args.report_only:
        if not args.no_setup:
            set_up()
        problem = kestrum_importable()
        if problem:
            log(f"kestrum does not import ({problem}); its measurements will fail")

        pairs = plan(args)
        results = {
            "machine": machine(),
            "settings": {
                "rounds": args.rounds, "repeat": args.repeat, "budget_s": args.budget,
                "objects": OBJECTS, "gets": GETS, "max_repetitions": MAX_REPETITIONS,
                "memory_objects": MEMORY_OBJECTS, "fleet_agents": FLEET_AGENTS,
                "fleet_objects": FLEET_OBJECTS,
            },
            "scenarios": [asdict(s) | {"expected": s.expected} for s in SCENARIOS],
            "known_failures": [
                {"client": c, "scenario": s, "reason": r}
                for (c, s), r in KNOWN_FAILURES.items()
                if (not args.clients or c in args.clients)
                and (not args.scenarios or s in args.scenarios)
            ],
            "measurements": [],
        }  # fmt: skip
        agents = Agents()
        try:
            count = len(pairs)
            log(f"{count} measurements a round, {args.rounds} rounds; load {os.getloadavg()}")
            results["load"] = [os.getloadavg()]
            for round_ in range(args.rounds):
                # Rotate the order so that no client always runs first or last.
                shift = round_ % len(pairs) if pairs else 0
                for scenario, client in pairs[shift:] + pairs[:shift]:
                    record = measure(client, scenario, agents.for_scenario(scenario), args, round_)
                    results["measurements"].append(record)
                    shown = (
                        f"{statistics.median(record['seconds']):.4f} s"
                        if record["seconds"]
                        else "-"
                    )
                    error = record.get("error", "")
                    log(f"round {round_ + 1} {scenario.key:16} {client:10} {shown} {error}")
                    results_file.write_text(json.dumps(results, indent=1))
                results["load"].append(os.getloadavg())
                log(f"round {round_ + 1} done; load {os.getloadavg()}")
        finally:
            agents.stop()
        if not args.no_memory:
            results["memory"] = memory_check(args)
            log(f"memory: {results['memory']}")
        results_file.write_text(json.dumps(results, indent=1))

    report = subprocess.run([str(PYTHON), str(BENCH / "report.py"), str(results_file)])
    return report.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

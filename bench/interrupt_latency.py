"""How soon Ctrl-C stops a request, and what waiting costs while nothing comes.

    python bench/interrupt_latency.py [--repeat 5] [--python PYTHON]

1. Delay from SIGINT to the exception: for GET, GETBULK, SET (of an object
   the agent never answers, 10 s time-out), walk and bulk walk (of a table
   the agent answers at 0.1 s a request), over UDP and TCP, each run in a
   process of its own (tests/interrupted_request.py) that sends itself the
   signal 0.75 s into the request: to the process, which the kernel hands
   to the waiting main thread ("process"), and to another thread, so that
   the waiting thread finds it at its next check ("thread").
2. CPU time of a GET to a port where nothing answers, 2 s time-out, no
   retries, in the main thread and in a second thread, from getrusage
   around the request in a process that does nothing else.

--python runs the requests with another interpreter (one with another
build of kestrum installed, to compare). Prints a table of milliseconds.
"""

from __future__ import annotations

import argparse
import json
import socket
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "agents"))

from slow_agent import slow_agent  # noqa: E402
from tcp_relay import TcpRelay  # noqa: E402

CHILD = ROOT / "tests" / "interrupted_request.py"
OPERATIONS = ["get", "getbulk", "set", "walk", "bulkwalk"]

IDLE_CPU = """
import resource, sys, threading, kestrum
peer, in_thread = sys.argv[1], sys.argv[2] == "thread"
session = kestrum.Session(DestHost=peer, Timeout=2_000_000, Retries=0)
result = {}
def request():
    before = resource.getrusage(resource.RUSAGE_SELF)
    session.get(kestrum.VarList(kestrum.Varbind(".1.3.6.1.2.1.1.1.0")))
    after = resource.getrusage(resource.RUSAGE_SELF)
    result["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result["error"] = session.ErrorStr
if in_thread:
    worker = threading.Thread(target=request)
    worker.start()
    worker.join()
else:
    request()
print(result["cpu"] * 1000, result["error"])
"""


def delay_ms(python: str, peer: str, operation: str, sender: str) -> float:
    options = {"peer": peer, "operation": operation, "after": 0.75, "sender": sender}
    done = subprocess.run(
        [python, str(CHILD), json.dumps(options)], capture_output=True, text=True, timeout=120
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    if report["raised"] != "KeyboardInterrupt":
        raise RuntimeError(f"{operation} over {peer}: {report}")
    return report["delay"] * 1000


def idle_cpu_ms(python: str, peer: str, where: str) -> float:
    done = subprocess.run(
        [python, "-c", IDLE_CPU, peer, where], capture_output=True, text=True, timeout=60
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    cpu, error = done.stdout.split(maxsplit=1)
    if error.strip() != "timeout":
        raise RuntimeError(f"the idle GET ended with {error!r}")
    return float(cpu)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--idle-only", action="store_true", help="measure only the idle CPU")
    args = parser.parse_args()

    if not args.idle_only:
        agent = slow_agent().start()
        relay = TcpRelay("127.0.0.1", agent.port).start()
        try:
            print("delay from SIGINT to the exception, ms: median (max) of", args.repeat)
            print(f"{'operation':10} {'transport':9} {'process':>16} {'thread':>16}")
            for operation in OPERATIONS:
                for transport, peer in (("udp", agent.peer), ("tcp", relay.peer)):
                    cells = []
                    for sender in ("process", "thread"):
                        delays = [
                            delay_ms(args.python, peer, operation, sender)
                            for _ in range(args.repeat)
                        ]
                        cells.append(f"{statistics.median(delays):7.1f} ({max(delays):6.1f})")
                    print(f"{operation:10} {transport:9} {cells[0]:>16} {cells[1]:>16}")
        finally:
            relay.stop()
            agent.stop()

    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    peer = f"udp:127.0.0.1:{silent.getsockname()[1]}"
    print("CPU time of a GET that times out after 2 s, ms: median (max) of", args.repeat)
    for where, label in (("main", "main thread"), ("thread", "second thread")):
        cpu = [idle_cpu_ms(args.python, peer, where) for _ in range(args.repeat)]
        print(f"  {label:14} {statistics.median(cpu):6.2f} ({max(cpu):6.2f})")
    silent.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

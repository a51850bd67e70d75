"""Memory check: one kestrum session walks a large table ten times over, and
the process's resident size is read after every walk. A client that frees
what each walk made stays flat after the first walk (which pays for the
imports, the MIB tree and the allocator's pools).

    python bench/memory_check.py --port PORT --objects 100000 [--walks 10]

Prints one JSON line: {"objects": N, "walk": [rss...], "bulkwalk": [rss...],
"counts_ok": bool}, sizes in KiB, for GETNEXT walks and then for GETBULK
walks.
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from clients.kestrum_client import Client  # noqa: E402
from clients.target import Target  # noqa: E402


def rss_kib() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--objects", type=int, default=100_000)
    p.add_argument("--walks", type=int, default=10)
    p.add_argument("--max-repetitions", type=int, default=25)
    args = p.parse_args(argv)

    client = Client(Target(host=args.host, port=args.port, version=2))
    result: dict = {"objects": args.objects, "counts_ok": True}
    runs = (("walk", client.walk), ("bulkwalk", lambda: client.bulkwalk(args.max_repetitions)))
    for name, operation in runs:
        sizes = []
        for _ in range(args.walks):
            # The result is dropped before measuring: what stays is a leak.
            count = operation()
            result["counts_ok"] &= count == args.objects
            gc.collect()
            sizes.append(rss_kib())
        result[name] = sizes
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The demo: a simulated agent on loopback, walked through kestrum.

Starts snmpsim with a small data file of ours (a system group and an
interface table), walks both with kestrum and prints what it finds, then
stops the agent.
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "agents"))
os.environ.setdefault(
    "MIBDIRS", os.environ.get("KESTRUM_IETF_MIBS", "/var/cache/kestrum/ietf-mibs")
)
os.environ.setdefault("MIBS", "SNMPv2-MIB:RFC1213-MIB")

import kestrum  # noqa: E402
from snmpsim_agent import SnmpsimAgent  # noqa: E402

SYSTEM = [
    ("1.3.6.1.2.1.1.1.0", 4, "kestrum demo router, release 1.0"),
    ("1.3.6.1.2.1.1.2.0", 6, "1.3.6.1.4.1.99999.1.2"),
    ("1.3.6.1.2.1.1.3.0", 67, "8640000"),
    ("1.3.6.1.2.1.1.4.0", 4, "noc@example.net"),
    ("1.3.6.1.2.1.1.5.0", 4, "demo-router"),
    ("1.3.6.1.2.1.1.6.0", 4, "Server room, rack 3"),
    ("1.3.6.1.2.1.1.7.0", 2, "72"),
]
INTERFACES = [
    (1, "lo", 24, 65536, 10000000, "", 1, 1, 983_201, 983_201),
    (2, "eth0", 6, 1500, 1000000000, "525400a1b2c3", 1, 1, 48_213_377, 9_112_004),
    (3, "eth1", 6, 1500, 1000000000, "525400a1b2c4", 2, 2, 0, 0),
]
IF_COLUMNS = [  # column number, snmpsim tag
    (1, 2),  # ifIndex
    (2, 4),  # ifDescr
    (3, 2),  # ifType
    (4, 2),  # ifMtu
    (5, 66),  # ifSpeed
    (6, "4x"),  # ifPhysAddress
    (7, 2),  # ifAdminStatus
    (8, 2),  # ifOperStatus
    (10, 65),  # ifInOctets
    (16, 65),  # ifOutOctets
]


def data_file() -> str:
    records = list(SYSTEM) + [("1.3.6.1.2.1.2.1.0", 2, str(len(INTERFACES)))]
    for row in INTERFACES:
        for (column, tag), value in zip(IF_COLUMNS, row):
            records.append((f"1.3.6.1.2.1.2.2.1.{column}.{row[0]}", tag, str(value)))
    records.sort(key=lambda r: tuple(int(p) for p in r[0].split(".")))
    return "".join(f"{oid}|{tag}|{value}\n" for oid, tag, value in records)


def show(value: str | bytes | None) -> str:
    if isinstance(value, bytes):
        return ":".join(f"{b:02x}" for b in value) or '""'
    return "" if value is None else value


def print_system(session: kestrum.Session) -> None:
    varlist = kestrum.VarList("system")
    session.walk(varlist)
    print("System group")
    for vb in varlist:
        print(f"  {vb.tag + '.' + vb.iid:<16} {vb.type:<9} {show(vb.val)}")


def print_interfaces(session: kestrum.Session) -> None:
    columns = ["ifIndex", "ifDescr", "ifType", "ifMtu", "ifSpeed", "ifPhysAddress"]
    columns += ["ifAdminStatus", "ifOperStatus", "ifInOctets", "ifOutOctets"]
    varlist = kestrum.VarList(*columns)
    session.walk(varlist)  # all columns in one walk, one request per row
    table: dict[str, dict[str, str]] = {}
    for vb in varlist:
        table.setdefault(vb.iid, {})[vb.tag] = show(vb.val)
    print("\nInterface table")
    header = ["index", "name", "type", "mtu", "speed", "address", "admin", "oper", "in", "out"]
    widths = [5, 6, 16, 6, 11, 18, 8, 8, 11, 11]
    print("  " + " ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    for index in sorted(table, key=int):
        row = table[index]
        cells = [row.get(c, "") for c in columns]
        print("  " + " ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip())


def main() -> int:
    # Line by line, so that our lines and the library's log keep their order.
    sys.stdout.reconfigure(line_buffering=True)
    print("Starting a simulated SNMP agent on 127.0.0.1 ...")
    with SnmpsimAgent({"public": data_file()}) as agent:
        print(f"Agent ready at {agent.peer}\n")
        started = time.perf_counter()
        with kestrum.Session(DestHost=agent.peer, Community="public", UseEnums=1) as session:
            print_system(session)
            print_interfaces(session)
        print(f"\nWalked in {(time.perf_counter() - started) * 1000:.1f} ms. Stopping the agent.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Open time and request round trip of each tunnel beside UDP with USM, on
loopback: TLS, DTLS and SSH against the tests' tunnel agents (Python's ssl,
Erlang/OTP's DTLS relaying to the same Python agent, OpenSSH's sshd running
it as its snmp subsystem), UDP with USM
(SHA-256, AES) against snmpsim. Medians of many tries, in milliseconds.

    .venv/bin/python bench/tunnel_bench.py [--opens 30] [--gets 500]

Each agent is written in Python (and for DTLS relays through Erlang), so the
round trips are mostly the agents' time; what differs between the rows is
the handshake at the open, and the tunnel's share of each request.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "tests"), str(HERE.parent / "tests" / "agents")]
os.environ.setdefault(
    "MIBDIRS", os.environ.get("KESTRUM_IETF_MIBS", "/var/cache/kestrum/ietf-mibs")
)
os.environ.setdefault("MIBS", "SNMPv2-MIB")

import kestrum  # noqa: E402
from dtls_agent import DtlsAgent  # noqa: E402
from snmpsim_agent import SnmpsimAgent  # noqa: E402
from ssh_agent import SshdAgent, make_key  # noqa: E402
from tls_agent import TlsAgent  # noqa: E402
from tsm_agent import TsmEngine  # noqa: E402
from tunnel_pki import Pki  # noqa: E402

OID = "1.3.6.1.2.1.1.1.0"


def measure(name: str, options: dict, opens: int, gets: int) -> None:
    open_times = []
    for _ in range(opens):
        start = time.perf_counter()
        session = kestrum.Session(**options)
        open_times.append(time.perf_counter() - start)
        session.close()
    session = kestrum.Session(**options)
    session.get(OID)
    round_trips = []
    for _ in range(gets):
        start = time.perf_counter()
        value = session.get(OID)
        round_trips.append(time.perf_counter() - start)
        assert value[0], session.ErrorStr
    session.close()
    print(
        f"{name:<12} open {statistics.median(open_times) * 1e3:7.2f} ms"
        f"   GET round trip {statistics.median(round_trips) * 1e3:6.3f} ms"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--opens", type=int, default=30)
    parser.add_argument("--gets", type=int, default=500)
    arguments = parser.parse_args()

    pki = Pki(Path(tempfile.mkdtemp(prefix="kestrum-bench-pki-")))
    ca = pki.make("ca", ca=True)
    agent = pki.make("agent", ca, hosts=("127.0.0.1",))
    manager = pki.make("manager", ca)
    names = {manager.fingerprint: "manager"}
    tunnel = dict(
        Version=3,
        SecName="manager",
        SecLevel="authPriv",
        OurIdentity=str(manager.cert_file),
        TrustCert=str(ca.cert_file),
    )
    users = [
        {
            "user": "bench",
            "auth_proto": "SHA256",
            "auth_key": "auth-pass-phrase",
            "priv_proto": "AES",
            "priv_key": "priv-pass-phrase",
        }
    ]
    data = f"{OID}|4|kestrum bench agent\n"
    with SnmpsimAgent({"public": data}, v3_users=users) as snmpsim:
        measure(
            "udp + USM",
            dict(
                DestHost=snmpsim.peer,
                Version=3,
                SecName="bench",
                SecLevel="authPriv",
                AuthProto="SHA-256",
                AuthPass="auth-pass-phrase",
                PrivProto="AES",
                PrivPass="priv-pass-phrase",
            ),
            arguments.opens,
            arguments.gets,
        )
    engine = TsmEngine({"manager": "rw"})
    with TlsAgent(engine, agent.cert_file, agent.key_file, ca.cert_file, names) as tls:
        measure("tls", dict(DestHost=tls.peer, **tunnel), arguments.opens, arguments.gets)
    with DtlsAgent(engine, agent.cert_file, agent.key_file, ca.cert_file, names) as dtls:
        measure("dtls", dict(DestHost=dtls.peer, **tunnel), arguments.opens, arguments.gets)
    folder = Path(tempfile.mkdtemp(prefix="kestrum-bench-ssh-"))
    key = make_key(folder / "client")
    with SshdAgent(folder / "sshd", [key]) as ssh:
        options = dict(
            DestHost=ssh.peer,
            Version=3,
            SecName=ssh.user,
            SecLevel="authPriv",
            OurIdentity=str(key),
            TrustCert=str(ssh.known_hosts),
        )
        measure("ssh", options, arguments.opens, arguments.gets)


if __name__ == "__main__":
    main()

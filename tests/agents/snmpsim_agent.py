"""Starts snmpsim on loopback for the tests.

Stdlib only, so that it runs under any Python: the pytest suites import
SnmpsimAgent, and the engine's C++ tests run this file as a program:

    python3 tests/agents/snmpsim_agent.py --data-dir DIR [--ipv6] --port-file FILE

which starts the agent on a free port, writes the port to FILE once the agent
answers, and runs until it is terminated (SIGTERM or SIGINT stop snmpsim too)
or the process that started it ends.

The snmpsim executable comes from the environment variable KESTRUM_SNMPSIM,
by default /opt/kestrum-peers/bin/snmpsim-command-responder.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEFAULT_SNMPSIM = "/opt/kestrum-peers/bin/snmpsim-command-responder"
START_TIMEOUT = 60.0  # snmpsim scans its variation modules first: seconds, not milliseconds
PORT_ATTEMPTS = 5
PROBE_INTERVAL = 0.1

_ENGINE_ID_LINE = re.compile(r"SNMPv3 EngineID:\s*0x([0-9A-Fa-f]+)")
_PORT_CLASH = re.compile(r"address already in use|EADDRINUSE|Errno 98", re.IGNORECASE)


class AgentError(RuntimeError):
    """snmpsim did not come up; the message carries its log."""


# ---- hand-built probes: any answer to either proves the agent is serving ----


def _ber_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + _ber_length(len(content)) + content


def _integer(value: int) -> bytes:
    return _tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def _octets(value: bytes) -> bytes:
    return _tlv(0x04, value)


# 1.3.6.1.2.1.1.1.0 (sysDescr.0), encoded.
_SYS_DESCR = _tlv(0x06, bytes([0x2B, 6, 1, 2, 1, 1, 1, 0]))


def v2c_get_probe(community: bytes, request_id: int = 0x4B53) -> bytes:
    """An SNMPv2c GET of sysDescr.0."""
    varbind = _tlv(0x30, _SYS_DESCR + _tlv(0x05, b""))
    pdu = _tlv(0xA0, _integer(request_id) + _integer(0) + _integer(0) + _tlv(0x30, varbind))
    return _tlv(0x30, _integer(1) + _octets(community) + pdu)


def v3_discovery_probe(message_id: int = 0x4B54) -> bytes:
    """An SNMPv3 noAuthNoPriv reportable GET with no user: the agent answers
    with a usmStatsUnknownEngineIDs Report."""
    header = _tlv(0x30, _integer(message_id) + _integer(65507) + _octets(b"\x04") + _integer(3))
    usm = _tlv(
        0x30, _octets(b"") + _integer(0) + _integer(0) + _octets(b"") + _octets(b"") + _octets(b"")
    )
    pdu = _tlv(0xA0, _integer(message_id) + _integer(0) + _integer(0) + _tlv(0x30, b""))
    scoped = _tlv(0x30, _octets(b"") + _octets(b"") + pdu)
    return _tlv(0x30, _integer(3) + header + _octets(usm) + scoped)


# ---- the agent ----


def _snmpsim_path() -> str:
    return os.environ.get("KESTRUM_SNMPSIM", DEFAULT_SNMPSIM)


def _free_udp_port(family: int, host: str) -> int:
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SnmpsimAgent:
    """snmpsim serving the given communities on 127.0.0.1 (or ::1)."""

    def __init__(
        self,
        communities: dict[str, str],
        *,
        ipv6: bool = False,
        v3_users: list[dict] = (),
        extra_args: list[str] = (),
    ):
        """communities maps a community name to the text of its .snmprec file.
        v3_users: dicts with keys user, auth_proto, auth_key, priv_proto, priv_key
        (snmpsim's protocol names and pass phrases; None where not used); the v3
        users see the data of the first community."""
        self.communities = dict(communities)
        self.ipv6 = ipv6
        self.v3_users = [dict(u) for u in v3_users]
        self.extra_args = list(extra_args)
        self.host = "::1" if ipv6 else "127.0.0.1"
        self.port = 0
        self.engine_id: bytes | None = None
        self._work_dir: str | None = None
        self._process: subprocess.Popen | None = None
        self._log_path: str | None = None

    @property
    def peer(self) -> str:
        if self.ipv6:
            return f"udp6:[{self.host}]:{self.port}"
        return f"udp:{self.host}:{self.port}"

    # -- life cycle --

    def start(self) -> SnmpsimAgent:
        """Starts snmpsim and returns once it answers."""
        if self._process is not None:
            return self
        self._work_dir = tempfile.mkdtemp(prefix="kestrum-snmpsim-")
        # snmpsim drops its privileges to nobody when run as root, and then
        # still reads the data files and writes its index cache.
        os.chmod(self._work_dir, 0o755)
        data_dir = self._write_data_files()
        cache_dir = os.path.join(self._work_dir, "cache")
        os.mkdir(cache_dir)
        os.chmod(cache_dir, 0o777)
        self._log_path = os.path.join(self._work_dir, "snmpsim.log")
        try:
            self._start_on_free_port(data_dir, cache_dir)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Stops snmpsim (if it runs) and removes the files written for it."""
        process, self._process = self._process, None
        if process is not None and process.poll() is None:
            _terminate(process)
        if self._work_dir is not None:
            shutil.rmtree(self._work_dir, ignore_errors=True)
            self._work_dir = None

    def __enter__(self) -> SnmpsimAgent:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def log(self) -> str:
        """What snmpsim has written so far."""
        if self._log_path is None:
            return ""
        try:
            with open(self._log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # -- internals --

    def _write_data_files(self) -> str:
        data_dir = os.path.join(self._work_dir, "data")
        os.mkdir(data_dir)
        os.chmod(data_dir, 0o755)
        files = {f"{name}.snmprec": text for name, text in self.communities.items()}
        if self.v3_users and self.communities:
            # A file without a name serves the empty SNMPv3 context (and the
            # empty community), which is what v3 requests use by default.
            files[".snmprec"] = next(iter(self.communities.values()))
        for file_name, text in files.items():
            path = os.path.join(data_dir, file_name)
            with open(path, "w") as f:
                f.write(text if text.endswith("\n") or not text else text + "\n")
            os.chmod(path, 0o644)
        return data_dir

    def _command(self, data_dir: str, cache_dir: str) -> list[str]:
        command = [_snmpsim_path(), f"--data-dir={data_dir}", f"--cache-dir={cache_dir}"]
        if self.ipv6:
            command.append(f"--agent-udpv6-endpoint=[{self.host}]:{self.port}")
        else:
            command.append(f"--agent-udpv4-endpoint={self.host}:{self.port}")
        if os.geteuid() == 0:
            command += ["--process-user=nobody", "--process-group=nogroup"]
        for user in self.v3_users:
            command.append(f"--v3-user={user['user']}")
            for key, option in (
                ("auth_key", "--v3-auth-key"),
                ("auth_proto", "--v3-auth-proto"),
                ("priv_key", "--v3-priv-key"),
                ("priv_proto", "--v3-priv-proto"),
            ):
                if user.get(key) is not None:
                    command.append(f"{option}={user[key]}")
        return command + self.extra_args

    def _start_on_free_port(self, data_dir: str, cache_dir: str) -> None:
        family = socket.AF_INET6 if self.ipv6 else socket.AF_INET
        if not os.access(_snmpsim_path(), os.X_OK):
            raise AgentError(
                f"snmpsim not found at {_snmpsim_path()}"
                " (set KESTRUM_SNMPSIM or run scripts/setup.sh)"
            )
        for attempt in range(PORT_ATTEMPTS):
            self.port = _free_udp_port(family, self.host)
            with open(self._log_path, "w") as log:
                self._process = subprocess.Popen(
                    self._command(data_dir, cache_dir),
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    # Its own process group, so that stop() reaches all of it.
                    start_new_session=True,
                )
            if self._wait_until_answering(family):
                self.engine_id = self._engine_id_from_log()
                return
            # It died: another process may have taken the port in between.
            log_text = self.log()
            self._process = None
            if attempt + 1 < PORT_ATTEMPTS and _PORT_CLASH.search(log_text):
                continue
            raise AgentError(f"snmpsim did not start on {self.peer}; its log:\n{log_text}")
        raise AgentError(f"snmpsim found no free port after {PORT_ATTEMPTS} attempts")

    def _wait_until_answering(self, family: int) -> bool:
        """True once the agent answers a probe; False when it exits first.
        Raises AgentError when it neither answers nor exits in time."""
        probes = [v3_discovery_probe()]
        if self.communities:
            probes.insert(0, v2c_get_probe(next(iter(self.communities)).encode()))
        deadline = time.monotonic() + START_TIMEOUT
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.settimeout(PROBE_INTERVAL)
            while time.monotonic() < deadline:
                if self._process.poll() is not None:
                    return False
                for probe in probes:
                    s.sendto(probe, (self.host, self.port))
                try:
                    s.recvfrom(65535)
                    return True
                except (TimeoutError, ConnectionRefusedError):
                    pass
        log_text = self.log()
        _terminate(self._process)
        self._process = None
        raise AgentError(
            f"snmpsim did not answer on {self.peer} within {START_TIMEOUT:.0f} s;"
            f" its log:\n{log_text}"
        )

    def _engine_id_from_log(self) -> bytes | None:
        match = _ENGINE_ID_LINE.search(self.log())
        return bytes.fromhex(match.group(1)) if match else None


def communities_in(data_dir: str) -> dict[str, str]:
    """The communities of a folder of .snmprec files, with their texts."""
    communities = {}
    for name in sorted(os.listdir(data_dir)):
        if name.endswith(".snmprec"):
            with open(os.path.join(data_dir, name)) as f:
                communities[name[: -len(".snmprec")]] = f.read()
    return communities


def _terminate(process: subprocess.Popen) -> None:
    """Stops the process group that start() created for snmpsim."""
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


# ---- command line ----


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Runs snmpsim on loopback until terminated.")
    parser.add_argument(
        "--data-dir",
        required=True,
        help="folder of .snmprec files (.snmprec alone: the empty community and context)",
    )
    parser.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    parser.add_argument(
        "--port-file", required=True, help="the port is written here once the agent answers"
    )
    args, extra = parser.parse_known_args(argv)  # the rest goes to snmpsim (v3 users, variations)

    # The files are copied into a folder of the agent's own, which snmpsim
    # can still read after it has dropped its privileges.
    communities = communities_in(args.data_dir)
    if not communities:
        print(f"no .snmprec files in {args.data_dir}", file=sys.stderr)
        return 2
    agent = SnmpsimAgent(communities, ipv6=args.ipv6, extra_args=extra)

    def stop_on_signal(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    try:
        agent.start()
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(f"{agent.port}\n")
        os.replace(temporary, args.port_file)  # readers never see a half-written file
        parent = os.getppid()
        while agent._process is not None and agent._process.poll() is None:
            if os.getppid() != parent:
                return 0  # the test that started us is gone (crashed, killed): so are we
            time.sleep(0.2)
        print(f"snmpsim exited; its log:\n{agent.log()}", file=sys.stderr)
        return 1
    except AgentError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        agent.stop()


if __name__ == "__main__":
    sys.exit(main())

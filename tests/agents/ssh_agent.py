"""OpenSSH's sshd as the SSH agent of the tunnel tests, started with its own
configuration on a free port on loopback: public-key logins only, and the
subsystem "snmp" running the TsmEngine on its standard input and output
(tsm_agent.py), with the login user as the security name. The system's
sshd and its service are left alone.

    with SshdAgent(folder, [client_public_key]) as agent:
        kestrum.Session(Version=3, DestHost=agent.peer, SecName=agent.user,
                        OurIdentity=str(client_key), TrustCert=str(agent.known_hosts))
"""

from __future__ import annotations

import getpass
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

from tsm_agent import peer_environment

SSHD = "/usr/sbin/sshd"
AGENT = Path(__file__).with_name("tsm_agent.py")


def sshd_available() -> bool:
    return os.access(SSHD, os.X_OK) and shutil.which("ssh-keygen") is not None


def make_key(path: Path) -> Path:
    """An ed25519 key pair at path and path.pub."""
    subprocess.run(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f", str(path)],
        check=True,
        capture_output=True,
    )
    return path


def fingerprint(public_key: Path) -> str:
    """SHA256:… as ssh-keygen -l prints it."""
    out = subprocess.run(
        ["ssh-keygen", "-l", "-E", "sha256", "-f", str(public_key)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return out.split()[1]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SshdAgent:
    def __init__(self, folder: Path, authorized: list[Path]) -> None:
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.user = getpass.getuser()
        self.host_key = make_key(folder / "host_key")
        self.host_fingerprint = fingerprint(folder / "host_key.pub")
        (folder / "authorized_keys").write_text(
            "".join(Path(f"{key}.pub").read_text() for key in authorized)
        )
        self.control = folder / "control"
        self.control.mkdir(exist_ok=True)
        (self.control / "starts").write_text("")
        self.port = free_port()
        self.peer = f"ssh:127.0.0.1:{self.port}"
        self.known_hosts = folder / "known_hosts"
        host_key_line = (folder / "host_key.pub").read_text().split()
        self.known_hosts.write_text(
            f"[127.0.0.1]:{self.port} {host_key_line[0]} {host_key_line[1]}\n"
        )
        self.config = folder / "sshd_config"
        self.config.write_text(
            "\n".join(
                [
                    f"Port {self.port}",
                    "ListenAddress 127.0.0.1",
                    f"HostKey {self.host_key}",
                    f"PidFile {folder / 'sshd.pid'}",
                    f"AuthorizedKeysFile {folder / 'authorized_keys'}",
                    "AuthenticationMethods publickey",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "PermitRootLogin prohibit-password",
                    "UsePAM no",
                    "StrictModes no",
                    f"AllowUsers {self.user}",
                    f"Subsystem snmp {sys.executable} {AGENT} --control {self.control}",
                    "",
                ]
            )
        )
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> SshdAgent:
        if os.geteuid() == 0:
            # sshd's privilege separation needs its empty folder.
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        log = open(self.folder / "sshd.log", "wb")
        self.process = subprocess.Popen(
            [SSHD, "-D", "-e", "-f", str(self.config)],
            stdout=log,
            stderr=log,
            env=peer_environment(),
        )
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                    if probe.recv(4).startswith(b"SSH-"):
                        break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(
                    "sshd did not start: " + (self.folder / "sshd.log").read_text(errors="replace")
                )
            time.sleep(0.05)
        return self

    def __exit__(self, *exc_info) -> None:
        if self.process:
            self.process.terminate()
            self.process.wait(10)

    @property
    def connections_seen(self) -> int:
        return len((self.control / "starts").read_text().split())

    def drop_after_answer(self) -> None:
        (self.control / "close-after-answer").write_text("")

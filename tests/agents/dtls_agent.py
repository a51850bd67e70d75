"""A DTLS agent: Erlang/OTP's ssl application speaks DTLS 1.2 (a stack that
is not OpenSSL) and relays each message, with the fingerprint of the
client's certificate, to the TsmEngine over UDP on loopback.

    with DtlsAgent(engine, agent_identity, client_ca, {fingerprint: "manager"}) as agent:
        kestrum.Session(Version=3, DestHost=agent.peer, ...)

drop_after_answer() has the relay close the connection after its next
answer.
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from tsm_agent import TsmEngine, peer_environment

RELAY = Path(__file__).with_name("dtls_relay.erl")


def escript() -> str | None:
    return shutil.which("escript")


class DtlsAgent:
    def __init__(
        self, engine: TsmEngine, cert_file, key_file, client_ca_file, names: dict[bytes, str]
    ):
        self.engine = engine
        self.names = names
        self.files = (str(cert_file), str(key_file), str(client_ca_file))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(0.1)
        self.stopping = False
        self.close_next = False
        self.handshakes: set[tuple[str, int]] = set()  # the relay's sockets seen
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> DtlsAgent:
        folder = Path(tempfile.mkdtemp(prefix="kestrum-dtls-"))
        port_file = folder / "port"
        self.process = subprocess.Popen(
            [escript(), str(RELAY), str(port_file), *self.files, str(self.udp.getsockname()[1])],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=peer_environment(),
        )
        deadline = time.monotonic() + 30
        while not port_file.exists() or not port_file.read_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the Erlang DTLS relay did not start")
            time.sleep(0.05)
        self.port = int(port_file.read_text())
        self.peer = f"dtls:127.0.0.1:{self.port}"
        shutil.rmtree(folder, ignore_errors=True)
        self.thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stopping = True
        self.thread.join(5)
        if self.process:
            self.process.kill()
            self.process.wait()
        self.udp.close()

    @property
    def connections_seen(self) -> int:
        return len(self.handshakes)

    def drop_after_answer(self) -> None:
        self.close_next = True

    def _serve(self) -> None:
        while not self.stopping:
            try:
                data, relay = self.udp.recvfrom(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            name = self.names.get(data[:32])
            if name is None:
                continue
            self.handshakes.add(relay)
            answer = self.engine.handle(data[32:], name)
            if answer is None:
                continue
            if self.close_next:
                self.close_next = False
                answer = b"CLOSE" + answer
            self.udp.sendto(answer, relay)

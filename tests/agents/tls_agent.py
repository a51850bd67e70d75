"""A TLS agent on Python's ssl module, in front of the TsmEngine.

It requires the client's certificate (signed by the client CA it is given)
and maps the certificate's SHA-256 fingerprint to a security name, as RFC
6353's certificate-to-name table does; a client whose certificate maps to no
name is disconnected. Messages are framed by their BER length.

    with TlsAgent(engine, agent_identity, client_ca, {fingerprint: "manager"}) as agent:
        kestrum.Session(Version=3, DestHost=agent.peer, ...)

Test hooks: drop_connections() closes every connection, drop_after_answer()
the one that carries the next answer, once it is sent (the agent's side of
a broken tunnel); split_answers writes each answer in small pieces.
"""

from __future__ import annotations

import hashlib
import socket
import ssl
import threading
import time

from tsm_agent import TsmEngine, serve_stream


class TlsAgent:
    def __init__(
        self, engine: TsmEngine, cert_file, key_file, client_ca_file, names: dict[bytes, str]
    ):
        self.engine = engine
        self.names = names
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(str(cert_file), str(key_file))
        self.context.verify_mode = ssl.CERT_REQUIRED
        self.context.load_verify_locations(str(client_ca_file))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)  # so that the accepting thread sees the stop
        self.port = self.listener.getsockname()[1]
        self.peer = f"tls:127.0.0.1:{self.port}"
        self.handshakes = 0
        self.split_answers = False
        self.close_next = False
        self.lock = threading.Lock()
        self.connections: list[socket.socket] = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self) -> TlsAgent:
        self.thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self.stopping = True
        self.thread.join(5)
        self.listener.close()
        self.drop_connections()

    @property
    def connections_seen(self) -> int:
        return self.handshakes

    def drop_after_answer(self) -> None:
        self.close_next = True

    def drop_connections(self) -> None:
        with self.lock:
            connections, self.connections = self.connections, []
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()

    def _accept(self) -> None:
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            raw.settimeout(None)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw: socket.socket) -> None:
        try:
            connection = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        name = self.names.get(hashlib.sha256(connection.getpeercert(binary_form=True)).digest())
        if name is None:
            connection.close()
            return
        with self.lock:
            self.handshakes += 1
            self.connections.append(connection)

        def write(data: bytes) -> None:
            if not self.split_answers:
                connection.sendall(data)
            else:
                for start in range(0, len(data), 7):
                    connection.sendall(data[start : start + 7])
                    time.sleep(0.001)
            if self.close_next:
                self.close_next = False
                connection.shutdown(socket.SHUT_RDWR)

        def read() -> bytes:
            try:
                return connection.recv(65536)
            except OSError:
                return b""

        try:
            serve_stream(read, write, self.engine, name)
        except OSError:
            pass
        finally:
            connection.close()

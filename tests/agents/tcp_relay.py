"""A TCP-to-UDP relay: our SNMP-over-TCP test peer (stdlib only).

It accepts TCP connections on loopback, cuts the byte stream into SNMP
messages by their BER length, forwards each message as one datagram to a UDP
agent, and writes every datagram the agent sends back onto the connection.
Each connection gets a UDP socket of its own, so answers never cross.

    python3 tests/agents/tcp_relay.py --target-port N [--target-host H] [--ipv6] --port-file FILE

listens on 127.0.0.1 (or ::1 with --ipv6) on a free port, writes the port to
FILE once it listens, and runs until terminated or its parent process ends.
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import sys
import threading

MAX_MESSAGE = 65535  # what one datagram can carry on to the agent


def read_exactly(conn: socket.socket, n: int) -> bytes | None:
    """n bytes from the stream, or None when it ends first."""
    chunks = []
    while n:
        chunk = conn.recv(n)
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_message(conn: socket.socket) -> bytes | None:
    """One BER-framed message (tag, length, content), or None when the stream
    ends or its framing is broken (indefinite or absurd lengths)."""
    head = read_exactly(conn, 2)
    if head is None:
        return None
    first = head[1]
    if first < 0x80:
        length, length_bytes = first, b""
    else:
        count = first & 0x7F
        if count == 0 or count > 4:
            return None
        length_bytes = read_exactly(conn, count)
        if length_bytes is None:
            return None
        length = int.from_bytes(length_bytes, "big")
    if length > MAX_MESSAGE:
        return None
    content = read_exactly(conn, length)
    if content is None:
        return None
    return head + length_bytes + content


class TcpRelay:
    """Relays SNMP over TCP on loopback to a UDP agent."""

    def __init__(self, target_host: str, target_port: int, *, ipv6: bool = False):
        self.target = (target_host, target_port)
        self.ipv6 = ipv6
        self.host = "::1" if ipv6 else "127.0.0.1"
        self.port = 0
        self.messages_relayed = 0
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._connections: list[socket.socket] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()

    @property
    def peer(self) -> str:
        if self.ipv6:
            return f"tcp6:[{self.host}]:{self.port}"
        return f"tcp:{self.host}:{self.port}"

    def start(self) -> TcpRelay:
        family = socket.AF_INET6 if self.ipv6 else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._listener is not None:
            # shutdown() wakes the accept() that close() alone would leave blocked.
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
            self._listener = None
        with self._lock:
            connections, self._connections = self._connections, []
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self) -> TcpRelay:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._connections.append(conn)
            self._spawn(self._serve, conn)

    def _serve(self, conn: socket.socket) -> None:
        family = socket.AF_INET6 if ":" in self.target[0] else socket.AF_INET
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.connect(self.target)
        answers = threading.Thread(target=self._answers, args=(udp, conn), daemon=True)
        answers.start()
        try:
            while True:
                message = read_message(conn)
                if message is None:
                    break
                udp.send(message)
                self.messages_relayed += 1
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            udp.close()  # ends the answer thread's recv
            answers.join(timeout=5)
            conn.close()

    @staticmethod
    def _answers(udp: socket.socket, conn: socket.socket) -> None:
        while True:
            try:
                datagram = udp.recv(65535)
            except ConnectionRefusedError:
                continue  # the agent's port was closed for a moment; keep relaying
            except OSError:
                return
            if not datagram:
                return
            try:
                conn.sendall(datagram)
            except OSError:
                return


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Relays SNMP over TCP on loopback to a UDP agent.")
    parser.add_argument(
        "--target-host", default=None, help="the UDP agent's address (default: the listen address)"
    )
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    parser.add_argument("--port-file", required=True, help="the listening port is written here")
    args = parser.parse_args(argv)

    target_host = args.target_host or ("::1" if args.ipv6 else "127.0.0.1")
    relay = TcpRelay(target_host, args.target_port, ipv6=args.ipv6).start()
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(f"{relay.port}\n")
    os.replace(temporary, args.port_file)
    parent = os.getppid()
    # Until terminated, or until the test that started us is gone.
    while not stopped.wait(0.5) and os.getppid() == parent:
        pass
    relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

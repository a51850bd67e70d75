"""A UDP relay on loopback that treats datagrams as a bad network path does:
it drops, duplicates, delays and reorders a share of them, in each
direction, between one client and one agent.

    with UdpFaultRelay(("127.0.0.1", agent_port), seed=7, drop=0.3) as relay:
        session = kestrum.Session(DestHost=relay.peer, ...)

Every fault is drawn from a random generator seeded by the test, so that a
failure repeats with the same sequence of datagrams. The relay records the
request id of every message the client sent (``requests``), before any fault,
and counts the faults it made (``faults``). Stdlib only.
"""

from __future__ import annotations

import heapq
import itertools
import random
import selectors
import socket
import threading
import time
from collections import Counter
from dataclasses import dataclass

from scripted_responder import decode_request

MAX_DATAGRAM = 65535


@dataclass
class _Direction:
    """One way through the relay: the socket to send from and whom to."""

    name: str
    out: socket.socket
    held: tuple[bytes, float] | None = None  # a datagram waiting to be overtaken
    to: tuple | None = None


class UdpFaultRelay:
    """Faults, each a share of the datagrams that reach the relay in a
    direction: ``drop`` of them vanish; of the rest, ``duplicate`` go out
    twice, ``delay`` go out up to ``max_delay`` seconds late, and ``reorder``
    are held back until the next datagram of their direction has gone out
    (or ``max_hold`` seconds have passed)."""

    def __init__(
        self,
        target: tuple[str, int],
        *,
        seed: int,
        drop: float = 0.3,
        duplicate: float = 0.1,
        delay: float = 0.2,
        reorder: float = 0.1,
        max_delay: float = 0.02,
        max_hold: float = 0.05,
    ) -> None:
        self.target = target
        self.random = random.Random(seed)
        self.drop, self.duplicate, self.delay, self.reorder = drop, duplicate, delay, reorder
        self.max_delay, self.max_hold = max_delay, max_hold
        self.requests: list[int] = []  # the request id of each message the client sent
        self.faults: Counter[str] = Counter()
        self.errors: list[BaseException] = []

        self._client_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._client_side.bind(("127.0.0.1", 0))
        self._agent_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._agent_side.connect(target)
        self.port = self._client_side.getsockname()[1]
        self._to_agent = _Direction("to agent", self._agent_side)
        self._to_client = _Direction("to client", self._client_side)
        self._queue: list[tuple[float, int, _Direction, bytes]] = []
        self._order = itertools.count()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def peer(self) -> str:
        return f"udp:127.0.0.1:{self.port}"

    def start(self) -> UdpFaultRelay:
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._thread.join()
        self._client_side.close()
        self._agent_side.close()

    def __enter__(self) -> UdpFaultRelay:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def requests_since(self, count: int) -> list[int]:
        with self._lock:
            return self.requests[count:]

    # ---- the path ----

    def _schedule(self, direction: _Direction, data: bytes, due: float) -> None:
        heapq.heappush(self._queue, (due, next(self._order), direction, data))

    def _arrived(self, direction: _Direction, data: bytes, now: float) -> None:
        """Decides the fate of one datagram."""
        draw = self.random.random
        if draw() < self.drop:
            self.faults[f"dropped {direction.name}"] += 1
            return
        copies = 1
        if draw() < self.duplicate:
            self.faults[f"duplicated {direction.name}"] += 1
            copies = 2
        for _ in range(copies):
            due = now
            if draw() < self.delay:
                self.faults[f"delayed {direction.name}"] += 1
                due += self.random.uniform(0, self.max_delay)
            if direction.held is None and draw() < self.reorder:
                self.faults[f"reordered {direction.name}"] += 1
                direction.held = (data, now + self.max_hold)
                continue
            self._schedule(direction, data, due)

    def _send(self, direction: _Direction, data: bytes) -> None:
        try:
            if direction is self._to_agent:
                direction.out.send(data)
            elif direction.to is not None:
                direction.out.sendto(data, direction.to)
        except OSError:
            pass  # a refused send is one more loss
        # A held datagram goes out right behind the one that overtook it.
        if direction.held is not None:
            held, direction.held = direction.held[0], None
            self._send(direction, held)

    def _run(self) -> None:
        selector = selectors.DefaultSelector()
        selector.register(self._client_side, selectors.EVENT_READ, self._to_agent)
        selector.register(self._agent_side, selectors.EVENT_READ, self._to_client)
        try:
            while not self._stopping.is_set():
                now = time.monotonic()
                while self._queue and self._queue[0][0] <= now:
                    _, _, direction, data = heapq.heappop(self._queue)
                    self._send(direction, data)
                for direction in (self._to_agent, self._to_client):
                    if direction.held is not None and direction.held[1] <= now:
                        held, direction.held = direction.held[0], None
                        self._send(direction, held)
                wait = 0.01
                if self._queue:
                    wait = min(wait, max(0.0, self._queue[0][0] - now))
                for key, _ in selector.select(wait):
                    direction = key.data
                    data, source = key.fileobj.recvfrom(MAX_DATAGRAM)
                    if direction is self._to_agent:
                        self._to_client.to = source
                        with self._lock:
                            self.requests.append(decode_request(data).request_id)
                    self._arrived(direction, data, time.monotonic())
        except BaseException as exc:  # noqa: BLE001 - reported to the test
            self.errors.append(exc)
        finally:
            selector.close()

"""A scripted SNMPv1/v2c responder on loopback, for the answers a
well-behaved agent never sends.

The test gives a handler; the responder decodes every request it receives,
records it, and sends back whatever the handler returns for it: one message,
several messages (a stale one before the right one, say), or nothing (a
time-out). The messages are built here with a small BER encoder, so that
anything can be sent: an error status with any index, fewer variables than
asked, exception values, unknown tags, Opaque-wrapped floats.

    def handler(request):
        return request.reply([(oid, octets(b"up")) for oid in request.oids])

    with ScriptedResponder(handler) as responder:
        session = kestrum.Session(DestHost=responder.peer)

A slow agent: ``delay`` gives, for each request, how many seconds its answer
waits before it is sent (from a timer; the responder goes on reading
requests meanwhile).

Stdlib only.
"""

from __future__ import annotations

import bisect
import socket
import struct
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

Oid = tuple[int, ...]
# A value as it goes on the wire: its tag and its encoded content.
Value = tuple[int, bytes]

GET, GETNEXT, RESPONSE, SET, GETBULK = 0xA0, 0xA1, 0xA2, 0xA3, 0xA5

# ---- BER encoding ----


def _length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + _length(len(content)) + content


def _signed(n: int) -> bytes:
    return n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True)


def _unsigned(n: int) -> bytes:
    body = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    return b"\x00" + body if body[0] & 0x80 else body


def _base128(n: int) -> bytes:
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def encode_oid(oid: Sequence[int]) -> bytes:
    if len(oid) < 2:
        oid = tuple(oid) + (0,) * (2 - len(oid))
    return _base128(oid[0] * 40 + oid[1]) + b"".join(_base128(s) for s in oid[2:])


def parse_oid(text: str) -> Oid:
    return tuple(int(part) for part in text.strip(".").split("."))


# Values, each as (tag, content).
def integer(n: int) -> Value:
    return 0x02, _signed(n)


def octets(b: bytes | str) -> Value:
    return 0x04, b.encode() if isinstance(b, str) else b


def null() -> Value:
    return 0x05, b""


def object_id(oid: str | Sequence[int]) -> Value:
    return 0x06, encode_oid(parse_oid(oid) if isinstance(oid, str) else oid)


def ip_address(text: str) -> Value:
    return 0x40, socket.inet_aton(text)


def counter32(n: int) -> Value:
    return 0x41, _unsigned(n)


def gauge32(n: int) -> Value:
    return 0x42, _unsigned(n)


def timeticks(n: int) -> Value:
    return 0x43, _unsigned(n)


def opaque(content: bytes) -> Value:
    return 0x44, content


def opaque_float(f: float) -> Value:
    """A float wrapped in an Opaque the usual way: tag 9F 78, 4 bytes."""
    return 0x44, b"\x9f\x78\x04" + struct.pack(">f", f)


def opaque_double(f: float) -> Value:
    return 0x44, b"\x9f\x79\x08" + struct.pack(">d", f)


def counter64(n: int) -> Value:
    return 0x46, _unsigned(n)


def no_such_object() -> Value:
    return 0x80, b""


def no_such_instance() -> Value:
    return 0x81, b""


def end_of_mib_view() -> Value:
    return 0x82, b""


def raw(tag: int, content: bytes) -> Value:
    return tag, content


# ---- BER decoding (requests only) ----


def _read_tlv(data: bytes, at: int) -> tuple[int, bytes, int]:
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at : at + count], "big")
        at += count
    return tag, data[at : at + n], at + n


def _decode_int(content: bytes) -> int:
    return int.from_bytes(content, "big", signed=True) if content else 0


def _decode_oid(content: bytes) -> Oid:
    subids, value = [], 0
    for byte in content:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            subids.append(value)
            value = 0
    if not subids:
        return ()
    first = subids[0]
    head = (min(first // 40, 2), first - 40 * min(first // 40, 2))
    return head + tuple(subids[1:])


@dataclass
class Request:
    """One decoded request, and the means to answer it."""

    version: int  # 0 SNMPv1, 1 SNMPv2c
    community: bytes
    pdu_type: int
    request_id: int
    error_status: int  # non-repeaters in a GETBULK
    error_index: int  # max-repetitions in a GETBULK
    varbinds: list[tuple[Oid, Value]]
    source: tuple = ()
    raw: bytes = b""

    @property
    def oids(self) -> list[Oid]:
        return [oid for oid, _ in self.varbinds]

    def reply(
        self,
        varbinds: Sequence[tuple[Oid | str, Value]],
        *,
        error_status: int = 0,
        error_index: int = 0,
        request_id: int | None = None,
    ) -> bytes:
        """A Response to this request."""
        body = b"".join(
            tlv(0x30, tlv(0x06, encode_oid(parse_oid(o) if isinstance(o, str) else o)) + tlv(*v))
            for o, v in varbinds
        )
        pdu = tlv(
            RESPONSE,
            tlv(0x02, _signed(self.request_id if request_id is None else request_id))
            + tlv(0x02, _signed(error_status))
            + tlv(0x02, _signed(error_index))
            + tlv(0x30, body),
        )
        return tlv(0x30, tlv(0x02, _signed(self.version)) + tlv(0x04, self.community) + pdu)

    def echo(self, *, error_status: int = 0, error_index: int = 0) -> bytes:
        """The request's own variables sent back, as agents do with an error."""
        return self.reply(self.varbinds, error_status=error_status, error_index=error_index)


def decode_request(data: bytes) -> Request:
    _, message, _ = _read_tlv(data, 0)
    _, version, at = _read_tlv(message, 0)
    _, community, at = _read_tlv(message, at)
    pdu_type, pdu, _ = _read_tlv(message, at)
    _, request_id, at = _read_tlv(pdu, 0)
    _, error_status, at = _read_tlv(pdu, at)
    _, error_index, at = _read_tlv(pdu, at)
    _, varbind_list, _ = _read_tlv(pdu, at)
    varbinds, at = [], 0
    while at < len(varbind_list):
        _, varbind, at = _read_tlv(varbind_list, at)
        _, name, inner = _read_tlv(varbind, 0)
        value_tag, value, _ = _read_tlv(varbind, inner)
        varbinds.append((_decode_oid(name), (value_tag, value)))
    return Request(
        _decode_int(version),
        community,
        pdu_type,
        _decode_int(request_id),
        _decode_int(error_status),
        _decode_int(error_index),
        varbinds,
        raw=data,
    )


Handler = Callable[[Request], "bytes | Sequence[bytes] | None"]


@dataclass
class ScriptedResponder:
    """Answers every request on a loopback UDP port with what the handler
    returns; records the requests in ``requests``."""

    handler: Handler
    ipv6: bool = False
    delay: Callable[[Request], float] | None = None
    requests: list[Request] = field(default_factory=list)

    def __post_init__(self) -> None:
        family = socket.AF_INET6 if self.ipv6 else socket.AF_INET
        self.host = "::1" if self.ipv6 else "127.0.0.1"
        self._socket = socket.socket(family, socket.SOCK_DGRAM)
        self._socket.bind((self.host, 0))
        self._socket.settimeout(0.05)
        self.port = self._socket.getsockname()[1]
        self._running = False
        self._thread: threading.Thread | None = None
        self.errors: list[BaseException] = []

    @property
    def peer(self) -> str:
        return f"udp6:[::1]:{self.port}" if self.ipv6 else f"udp:127.0.0.1:{self.port}"

    def start(self) -> ScriptedResponder:
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._running = False
        if self._thread:
            self._thread.join()
        self._socket.close()

    def __enter__(self) -> ScriptedResponder:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _serve(self) -> None:
        while self._running:
            try:
                data, source = self._socket.recvfrom(65535)
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            try:
                request = decode_request(data)
                request.source = source
                self.requests.append(request)
                answer = self.handler(request)
            except Exception as exc:  # noqa: BLE001 - reported to the test
                self.errors.append(exc)
                continue
            if answer is None:
                continue
            messages = [answer] if isinstance(answer, bytes) else list(answer)
            wait = self.delay(request) if self.delay else 0
            if wait > 0:
                timer = threading.Timer(wait, self._send, (messages, source))
                timer.daemon = True
                timer.start()
            else:
                self._send(messages, source)

    def _send(self, messages: list[bytes], source: tuple) -> None:
        for message in messages:
            try:
                self._socket.sendto(message, source)
            except OSError:
                return  # stopped meanwhile


class MibView:
    """A handler that answers GET, GETNEXT and GETBULK from a fixed set of objects, as
    a small agent would: endOfMibView past the last object (SNMPv2c), or the
    error status noSuchName (SNMPv1 requests)."""

    def __init__(self, objects: dict[str | Oid, Value]) -> None:
        self.objects = {parse_oid(k) if isinstance(k, str) else k: v for k, v in objects.items()}
        self.order = sorted(self.objects)

    def after(self, oid: Oid) -> Oid | None:
        at = bisect.bisect_right(self.order, oid)
        return self.order[at] if at < len(self.order) else None

    def bulk(self, request: Request) -> bytes:
        """GETBULK: one successor of each non-repeater, then up to
        max-repetitions rounds of successors of the others."""
        non_repeaters = max(0, request.error_status)
        answers = []
        for oid in request.oids[:non_repeaters]:
            name = self.after(oid)
            answers.append((oid, end_of_mib_view()) if name is None else (name, self.objects[name]))
        current = request.oids[non_repeaters:]
        for _ in range(max(0, request.error_index) if current else 0):
            following = []
            for oid in current:
                name = self.after(oid)
                answers.append(
                    (oid, end_of_mib_view()) if name is None else (name, self.objects[name])
                )
                following.append(oid if name is None else name)
            current = following
        return request.reply(answers)

    def __call__(self, request: Request) -> bytes:
        if request.pdu_type == GETBULK:
            return self.bulk(request)
        answers = []
        for position, oid in enumerate(request.oids, 1):
            name = self.after(oid) if request.pdu_type == GETNEXT else oid
            if name is None or name not in self.objects:
                if request.version == 0:
                    return request.echo(error_status=2, error_index=position)
                answers.append((oid, end_of_mib_view() if name is None else no_such_object()))
            else:
                answers.append((name, self.objects[name]))
        return request.reply(answers)

"""An SNMPv3 agent for tunneled sessions (the Transport Security Model),
answering with pysnmp's message definitions, not kestrum's codec.

The tunnel in front of it (TLS on Python's ssl module, DTLS through
Erlang/OTP, SSH through sshd) tells it who is on the other end: the
security name taken from the client's certificate fingerprint or SSH user.
The agent checks what the Transport Security Model asks of a message, looks
the security name up in its access table (read-write or read-only), and
serves a small fixed MIB. One object of it, SILENT, is served to a walk
that reaches it, but a request that names it is never answered (for the
tests of requests stopped while they wait).

    engine = TsmEngine(users={"manager": "rw", "reader": "ro"})
    answer = engine.handle(message_bytes, security_name="manager")

Run as a script it serves one client on standard input and output (the
`Subsystem snmp` of sshd), with the security name from $USER or --user.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from pathlib import Path

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api
from pysnmp.proto.mpmod.rfc3412 import HeaderData, ScopedPDU, ScopedPduData, SNMPv3Message

V2C = api.PROTOCOL_MODULES[api.SNMP_VERSION_2C]

ENGINE_ID = bytes.fromhex("80001f8804746c732d6167656e74")  # "tls-agent"
LOCAL_ENGINE_ID = bytes.fromhex("8000000004")
TSM = 4
AUTH, PRIV, REPORTABLE = 1, 2, 4
NO_ACCESS = 6

SNMP_ENGINE_ID = (1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0)
UNKNOWN_CONTEXTS = (1, 3, 6, 1, 6, 3, 12, 1, 5, 0)
INADEQUATE_LEVELS = (1, 3, 6, 1, 2, 1, 190, 1, 1, 2, 0)
SYS_DESCR = (1, 3, 6, 1, 2, 1, 1, 1, 0)
SYS_CONTACT = (1, 3, 6, 1, 2, 1, 1, 4, 0)
IF_DESCR = (1, 3, 6, 1, 2, 1, 2, 2, 1, 2)
SILENT = (1, 3, 6, 1, 4, 1, 99999, 2, 0)


def initial_mib() -> dict[tuple[int, ...], object]:
    mib: dict[tuple[int, ...], object] = {
        SYS_DESCR: V2C.OctetString(b"kestrum tunnel agent"),
        (1, 3, 6, 1, 2, 1, 1, 3, 0): V2C.TimeTicks(4242),
        SYS_CONTACT: V2C.OctetString(b"ops@example.net"),
        (1, 3, 6, 1, 2, 1, 1, 5, 0): V2C.OctetString(b"tunnel-agent"),
        (1, 3, 6, 1, 2, 1, 2, 1, 0): V2C.Integer(8),
    }
    for index in range(1, 9):
        mib[IF_DESCR + (index,)] = V2C.OctetString(f"eth{index - 1}".encode())
    mib[SILENT] = V2C.OctetString(b"the last answer")
    return mib


class TsmEngine:
    """Judges and answers SNMPv3 messages under the Transport Security Model."""

    def __init__(self, users: dict[str, str], min_level: int = 1) -> None:
        self.users = users
        self.min_level = min_level  # a Report below it: snmpTsmInadequateSecurityLevels
        self.mib = initial_mib()
        self.lock = threading.Lock()
        self.requests: list[
            tuple[str, int, bytes]
        ] = []  # (security name, PDU tag, context engine ID)

    def handle(self, wire: bytes, security_name: str) -> bytes | None:
        try:
            message, _ = decoder.decode(wire, asn1Spec=SNMPv3Message())
        except Exception:  # noqa: BLE001 - garbage is dropped, as an agent does
            return None
        header = message["msgGlobalData"]
        flags = bytes(header["msgFlags"])[0]
        if int(header["msgSecurityModel"]) != TSM or bytes(message["msgSecurityParameters"]):
            return None
        scoped = message["msgData"]["plaintext"]
        pdu = scoped["data"].getComponent()
        context_engine = bytes(scoped["contextEngineId"])
        context = bytes(scoped["contextName"])
        with self.lock:
            self.requests.append((security_name, pdu.tagSet[0][2], context_engine))
        level = 3 if flags & PRIV else 2 if flags & AUTH else 1
        if security_name not in self.users:
            return None
        if level < self.min_level:
            return self._report(message, pdu, INADEQUATE_LEVELS)
        if context_engine not in (ENGINE_ID, LOCAL_ENGINE_ID):
            return None
        if context != b"":
            return self._report(message, pdu, UNKNOWN_CONTEXTS)
        if any(tuple(oid) == SILENT for oid, _ in V2C.apiPDU.get_varbinds(pdu)):
            return None
        response = V2C.apiPDU.get_response(pdu)
        V2C.apiPDU.set_request_id(response, V2C.apiPDU.get_request_id(pdu))
        varbinds = self._answer(pdu, security_name, response, context_engine == LOCAL_ENGINE_ID)
        V2C.apiPDU.set_varbinds(response, varbinds)
        return self._message(message, response, flags & (AUTH | PRIV), context_engine)

    def _answer(self, pdu, security_name: str, response, discovery: bool):
        requested = [(tuple(oid), value) for oid, value in V2C.apiPDU.get_varbinds(pdu)]
        with self.lock:
            if discovery:
                return [(oid, V2C.OctetString(ENGINE_ID)) for oid, _ in requested]
            tag = pdu.tagSet
            if tag == V2C.GetRequestPDU.tagSet:
                return [(oid, self.mib.get(oid, V2C.NoSuchObject())) for oid, _ in requested]
            if tag == V2C.GetNextRequestPDU.tagSet:
                return [self._next(oid) for oid, _ in requested]
            if tag == V2C.GetBulkRequestPDU.tagSet:
                non_repeaters = int(V2C.apiBulkPDU.get_non_repeaters(pdu))
                repetitions = int(V2C.apiBulkPDU.get_max_repetitions(pdu))
                out = [self._next(oid) for oid, _ in requested[:non_repeaters]]
                row = [oid for oid, _ in requested[non_repeaters:]]
                for _ in range(repetitions):
                    answers = [self._next(oid) for oid in row]
                    out.extend(answers)
                    row = [oid for oid, _ in answers]
                return out
            if tag == V2C.SetRequestPDU.tagSet:
                if self.users.get(security_name) != "rw":
                    V2C.apiPDU.set_error_status(response, NO_ACCESS)
                    V2C.apiPDU.set_error_index(response, 1)
                    return requested
                for oid, value in requested:
                    self.mib[oid] = value
                return requested
        return requested

    def _next(self, oid):
        later = sorted(o for o in self.mib if o > oid)
        if not later:
            return oid, V2C.EndOfMibView()
        return later[0], self.mib[later[0]]

    def _report(self, request, pdu, counter):
        report = V2C.ReportPDU()
        V2C.apiPDU.set_defaults(report)
        V2C.apiPDU.set_request_id(report, V2C.apiPDU.get_request_id(pdu))
        V2C.apiPDU.set_varbinds(report, [(counter, V2C.Counter32(1))])
        return self._message(request, report, 0, ENGINE_ID)

    def _message(self, request, pdu, level_flags: int, context_engine: bytes) -> bytes:
        header = HeaderData()
        header["msgID"] = int(request["msgGlobalData"]["msgID"])
        header["msgMaxSize"] = 65507
        header["msgFlags"] = bytes([level_flags])
        header["msgSecurityModel"] = TSM
        scoped = ScopedPDU()
        scoped["contextEngineId"] = context_engine
        scoped["contextName"] = request["msgData"]["plaintext"]["contextName"]
        scoped["data"].setComponentByType(pdu.tagSet, pdu)
        data = ScopedPduData()
        data["plaintext"] = scoped
        message = SNMPv3Message()
        message["msgVersion"] = 3
        message["msgGlobalData"] = header
        message["msgSecurityParameters"] = b""
        message["msgData"] = data
        return encoder.encode(message)


def peer_environment() -> dict[str, str]:
    """The environment for a peer's own process: without the sanitizer
    run-times that the instrumented test runs preload, which are for our
    module, not for the peers."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def message_length(buffer: bytes) -> int | None:
    """The length of the BER message at the start of buffer, once its header
    has arrived."""
    if len(buffer) < 2:
        return None
    first = buffer[1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    if len(buffer) < 2 + count:
        return None
    return 2 + count + int.from_bytes(buffer[2 : 2 + count], "big")


def serve_stream(read, write, engine: TsmEngine, security_name: str) -> None:
    """Answers BER-framed messages until the stream ends."""
    buffer = b""
    while True:
        length = message_length(buffer)
        while length is None or len(buffer) < length:
            chunk = read()
            if not chunk:
                return
            buffer += chunk
            length = message_length(buffer)
        message, buffer = buffer[:length], buffer[length:]
        answer = engine.handle(message, security_name)
        if answer is not None:
            write(answer)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--user", default=os.environ.get("USER", ""))
    parser.add_argument("--read-only", action="append", default=[])
    parser.add_argument(
        "--control",
        help="folder of test hooks: each start adds a line to its 'starts' file, and a "
        "'close-after-answer' file there ends the agent after its next answer",
    )
    arguments = parser.parse_args()
    control = Path(arguments.control) if arguments.control else None
    if control:
        with open(control / "starts", "a") as starts:
            starts.write(f"{os.getpid()}\n")
    users = {arguments.user: "rw"}
    users.update({name: "ro" for name in arguments.read_only})
    engine = TsmEngine(users)
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer

    def write(data: bytes) -> None:
        stdout.write(data)
        stdout.flush()
        if control and (control / "close-after-answer").exists():
            (control / "close-after-answer").unlink()
            sys.exit(0)

    serve_stream(lambda: stdin.read1(65536), write, engine, arguments.user)


if __name__ == "__main__":
    main()

"""A slow agent on loopback for the tests of requests stopped by a signal: a
scripted responder with objects that are answered at once, late, slowly
or never.

    QUICK_OID   answered at once
    SILENT_OID  never answered (GET, GETBULK or SET of it)
    SLOW_ROOT   a table of ROWS rows, each request answered SLOW_DELAY late
    LATE_OID    answered LATE_DELAY late; NEXT_OID, NEXT_DELAY late

Stdlib only.
"""

from __future__ import annotations

from scripted_responder import MibView, Request, ScriptedResponder, octets, parse_oid

BASE = "1.3.6.1.4.1.99999"
QUICK_OID = f".{BASE}.1.0"
QUICK_VALUE = "quick"
SILENT_OID = f".{BASE}.2.0"
SLOW_ROOT = f".{BASE}.3"
ROWS = 3000
SLOW_DELAY = 0.1
LATE_OID = f".{BASE}.4.0"
LATE_VALUE = "late"
LATE_DELAY = 0.6
NEXT_OID = f".{BASE}.5.0"
NEXT_VALUE = "next"
NEXT_DELAY = 0.8


def row_oid(n: int) -> str:
    return f"{SLOW_ROOT}.1.{n}"


def row_value(n: int) -> str:
    return f"row {n}"


_OBJECTS = {
    QUICK_OID: octets(QUICK_VALUE),
    LATE_OID: octets(LATE_VALUE),
    NEXT_OID: octets(NEXT_VALUE),
    **{row_oid(n): octets(row_value(n)) for n in range(1, ROWS + 1)},
}
_SILENT = parse_oid(SILENT_OID)
_SLOW = parse_oid(SLOW_ROOT)
_DELAYS = {parse_oid(LATE_OID): LATE_DELAY, parse_oid(NEXT_OID): NEXT_DELAY}


def _delay(request: Request) -> float:
    first = request.oids[0] if request.oids else ()
    if first[: len(_SLOW)] == _SLOW:
        return SLOW_DELAY
    return _DELAYS.get(first, 0.0)


def slow_agent(*, ipv6: bool = False) -> ScriptedResponder:
    """The agent, not yet started."""
    view = MibView(_OBJECTS)

    def handler(request: Request):
        if _SILENT in request.oids:
            return None
        return view(request)

    return ScriptedResponder(handler, ipv6=ipv6, delay=_delay)

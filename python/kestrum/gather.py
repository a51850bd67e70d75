"""gather: requests on many sessions sent together, in one call.

Each request is one of a Session's operations; the engine sends them all
from the calling thread, waits for every answer at once, and finishes each
exactly as its single call would (the results, each Varbind, and each
session's ErrorStr, ErrorNum and ErrorInd)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Union

from . import client_intf
from .session import _TUNNELS, Session, Varlist, _integer, _Peer, _varlist

# The operations gather runs, with the options each takes (and their
# defaults; None: required).
_OPERATIONS: dict[str, dict[str, int | None]] = {
    "get": {},
    "getnext": {},
    "getbulk": {"nonrepeaters": None, "maxrepetitions": None},
    "set": {},
    "walk": {},
    "bulkwalk": {"maxrepetitions": 25},
}

Request = Union[
    tuple[Session, str, Varlist],
    tuple[Session, str, Varlist, Mapping[str, int]],
]


def _options(index: int, operation: str, given: object) -> tuple[int, ...]:
    allowed = _OPERATIONS[operation]
    if given is None:
        given = {}
    if not isinstance(given, Mapping):
        raise TypeError(
            f"request {index}: the options must be a mapping, not {type(given).__name__}"
        )
    unknown = sorted(set(given) - set(allowed))
    if unknown:
        takes = ", ".join(allowed) or "no options"
        raise ValueError(
            f"request {index}: {operation} takes {takes}, not {', '.join(map(str, unknown))}"
        )
    values = []
    for name, default in allowed.items():
        if name not in given and default is None:
            raise ValueError(f"request {index}: {operation} needs the option {name}")
        value = given.get(name, default)
        low = 1 if operation == "bulkwalk" else 0
        values.append(_integer(f"request {index}: {name}", value, low))
    return tuple(values)


def _check_names(index: int, varlist: Any) -> None:
    for i, vb in enumerate(varlist):
        for part in ("tag", "iid"):
            text = getattr(vb, part)
            if isinstance(text, str) and "\0" in text:
                raise ValueError(
                    f"request {index}: the {part} of Varbind {i} ({text!r}) holds a NUL "
                    "character, which no object name can hold"
                )


def gather(requests: Sequence[Request], concurrency: int | None = None) -> list[Any]:
    """Runs many requests at once and returns, in the order given, what each
    single call would have returned.

    Each request is ``(session, operation, varlist)`` or ``(session,
    operation, varlist, options)``, with the operations ``get``,
    ``getnext``, ``getbulk`` (options ``nonrepeaters`` and
    ``maxrepetitions``), ``set``, ``walk`` and ``bulkwalk`` (option
    ``maxrepetitions``, 25 when not given). Requests on the same session run one
    after another, in the order given; requests on different sessions run
    at once, at most ``concurrency`` sessions at a time (None: no bound).
    Every Varbind and every session's ErrorStr, ErrorNum and ErrorInd end as
    the single calls, made one after another, would leave them. A bad
    argument raises before anything is sent."""
    if concurrency is None:
        bound = 0
    else:
        bound = _integer("concurrency", concurrency, 1)
    if isinstance(requests, (str, bytes)) or not isinstance(requests, Sequence):
        raise TypeError(f"gather takes a list of requests, not {type(requests).__name__}")

    calls: list[tuple] = []
    operations: list[tuple[str, tuple[int, ...]]] = []
    sets = []
    bulk_sessions: dict[int, Session] = {}  # by id: sessions need not be hashable
    checked: set[int] = set()  # sessions whose transport gather runs
    for index, request in enumerate(requests):
        if not isinstance(request, tuple) or len(request) not in (3, 4):
            raise TypeError(
                f"request {index} must be a tuple (session, operation, varlist[, options]), "
                f"not {request!r}"
            )
        session, operation, varlist = request[:3]
        if not isinstance(session, Session):
            raise TypeError(f"request {index}: {session!r} is not a kestrum.Session")
        if operation not in _OPERATIONS:
            raise ValueError(
                f"request {index}: unknown operation {operation!r} "
                f"(gather runs {', '.join(_OPERATIONS)})"
            )
        if session.closed:
            session._refuse(operation)
        if id(session) not in checked:
            transport = _Peer(session.peer).transport
            if transport in _TUNNELS:
                raise ValueError(
                    f"request {index}: gather does not run requests over {transport} yet "
                    f"(session with {session.peer!r}); call the session's {operation} for them"
                )
            checked.add(id(session))
        options = _options(index, operation, request[3] if len(request) == 4 else None)
        varlist = _varlist(varlist, values=operation == "set")
        _check_names(index, varlist)
        if operation == "bulkwalk":
            # As Session.bulkwalk: GETNEXT on SNMPv1, which has no GETBULK;
            # the session's BulkRepetitions is 0 afterwards.
            if session.Version != 1:
                bulk_sessions[id(session)] = session
            calls.append((session, "walk", varlist, options[0] if session.Version != 1 else -1))
        elif operation == "walk":
            # With the session's BulkRepetitions (-1), as Session.walk; 0 once
            # a bulkwalk before it has set that to 0.
            calls.append((session, "walk", varlist, 0 if id(session) in bulk_sessions else -1))
        else:
            calls.append((session, operation, varlist, *options))
        operations.append((operation, options))
        if operation == "set":
            sets.append(session)

    # As the single set does: no text of an earlier request may pass for
    # the module's account of a refused value.
    for session in sets:
        session.ErrorStr = ""
    results = client_intf.gather(calls, bound)
    for session in bulk_sessions.values():
        session.BulkRepetitions = 0

    # A request that could not be built returns None; the single call then
    # says in ErrorStr why. Later requests on its session overwrite that, so
    # only each session's last request matters: it is built again by its
    # single call, which sends nothing since it fails the same way.
    last: dict[int, int] = {}
    for index, call in enumerate(calls):
        last[id(call[0])] = index
    for index in last.values():
        if results[index] is None:
            session, _, varlist = calls[index][:3]
            operation, options = operations[index]
            if operation == "getbulk":
                session.getbulk(options[0], options[1], varlist)
            elif operation == "bulkwalk":
                session.bulkwalk(varlist, options[0])
            else:
                getattr(session, operation)(varlist)
    return results

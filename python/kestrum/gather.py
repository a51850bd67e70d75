"""gather: requests on many sessions sent together, in one call.

Each request is one of a Session's operations; the engine sends them all
from the calling thread, waits for every answer at once, and finishes each
exactly as its single call would (the results, each Varbind, and each
session's ErrorStr, ErrorNum and ErrorInd)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Union

from . import client_intf
from .session import Session, Varlist, _integer, _varlist

# The operations gather runs, with the options each takes (and their
# defaults; None: required).
_OPERATIONS: dict[str, dict[str, int | None]] = {
    "get": {},
    "getnext": {},
    "getbulk": {"nonrepeaters": None, "maxrepetitions": None},
    "set": {},
}
# Operations a session has that gather does not run (yet).
_NOT_GATHERED = ("walk", "bulkwalk")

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
        values.append(_integer(f"request {index}: {name}", value, 0))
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
    ``maxrepetitions``) and ``set``. Requests on the same session run one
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

    calls = []
    sets = []
    for index, request in enumerate(requests):
        if not isinstance(request, tuple) or len(request) not in (3, 4):
            raise TypeError(
                f"request {index} must be a tuple (session, operation, varlist[, options]), "
                f"not {request!r}"
            )
        session, operation, varlist = request[:3]
        if not isinstance(session, Session):
            raise TypeError(f"request {index}: {session!r} is not a kestrum.Session")
        if operation in _NOT_GATHERED:
            raise ValueError(
                f"request {index}: gather does not run {operation} yet; "
                f"call Session.{operation} for it"
            )
        if operation not in _OPERATIONS:
            raise ValueError(
                f"request {index}: unknown operation {operation!r} "
                f"(gather runs {', '.join(_OPERATIONS)})"
            )
        if session.closed:
            session._refuse(operation)
        options = _options(index, operation, request[3] if len(request) == 4 else None)
        varlist = _varlist(varlist, values=operation == "set")
        _check_names(index, varlist)
        calls.append((session, operation, varlist, *options))
        if operation == "set":
            sets.append(session)

    # As the single set does: no text of an earlier request may pass for
    # the module's account of a refused value.
    for session in sets:
        session.ErrorStr = ""
    results = client_intf.gather(calls, bound)

    # A request that could not be built returns None; the single call then
    # says in ErrorStr why. Later requests on its session overwrite that, so
    # only each session's last request matters: it is built again by its
    # single call, which sends nothing since it fails the same way.
    last: dict[int, int] = {}
    for index, call in enumerate(calls):
        last[id(call[0])] = index
    for index in last.values():
        if results[index] is None:
            session, operation, varlist, *options = calls[index]
            if operation == "getbulk":
                session.getbulk(options[0], options[1], varlist)
            else:
                getattr(session, operation)(varlist)
    return results

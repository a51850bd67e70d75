"""gather: requests on many sessions sent together, in one call.

Each request is one of a Session's operations; the engine sends them all
from the calling thread, waits for every answer at once, and finishes each
exactly as its single call would (the results, each Varbind, and each
session's ErrorStr, ErrorNum and ErrorInd)."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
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


class _Plan:
    """The calls for the module, built from the requests, with what gather
    needs to finish them as the single calls would."""

    def __init__(self) -> None:
        self.calls: list[tuple | None] = []
        self.operations: list[tuple[str, tuple[int, ...]]] = []
        self.sets: list[Session] = []
        self.bulk_sessions: dict[int, Session] = {}  # by id: sessions need not be hashable

    def explain(self, index: int) -> None:
        """Runs the single call of a request that could not be built again:
        it sends nothing, failing the same way, and leaves in the session's
        ErrorStr why."""
        session, _, varlist = self.calls[index][:3]
        operation, options = self.operations[index]
        if operation == "getbulk":
            session.getbulk(options[0], options[1], varlist)
        elif operation == "bulkwalk":
            session.bulkwalk(varlist, options[0])
        else:
            getattr(session, operation)(varlist)


def _plan(requests: Iterable[Request]) -> _Plan:
    plan = _Plan()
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
                plan.bulk_sessions[id(session)] = session
            call = (session, "walk", varlist, options[0] if session.Version != 1 else -1)
        elif operation == "walk":
            # With the session's BulkRepetitions (-1), as Session.walk; 0 once
            # a bulkwalk before it has set that to 0.
            call = (session, "walk", varlist, 0 if id(session) in plan.bulk_sessions else -1)
        else:
            call = (session, operation, varlist, *options)
        plan.calls.append(call)
        plan.operations.append((operation, options))
        if operation == "set":
            plan.sets.append(session)
    return plan


def gather(
    requests: Iterable[Request],
    concurrency: int | None = None,
    *,
    on_result: Callable[[int, Any], object] | None = None,
) -> list[Any] | None:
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
    argument raises before anything is sent.

    With ``on_result``, each request's result is handed out as the request
    ends instead: ``on_result(index, result)`` is called in this thread with
    the request's place in ``requests`` and what its single call would have
    returned, once its session's ErrorStr, ErrorNum and ErrorInd tell how it
    ended and before that session's next request starts; gather then lets go
    of the request and returns None. ``requests`` may then be any iterable
    (a generator keeps nothing of the requests once they are handed out).
    An exception raised by ``on_result`` stops gather: the requests still
    running are dropped (their sessions' ErrorStr says so) and the exception
    propagates. While ``on_result`` runs, the sessions gather holds refuse
    requests and gather cannot be called again."""
    if concurrency is None:
        bound = 0
    else:
        bound = _integer("concurrency", concurrency, 1)
    if on_result is None:
        if isinstance(requests, (str, bytes)) or not isinstance(requests, Sequence):
            raise TypeError(f"gather takes a list of requests, not {type(requests).__name__}")
    else:
        if not callable(on_result):
            raise TypeError(f"on_result must be callable, not {type(on_result).__name__}")
        if isinstance(requests, (str, bytes)) or not isinstance(requests, Iterable):
            raise TypeError(f"gather takes an iterable of requests, not {type(requests).__name__}")
    plan = _plan(requests)

    # As the single set does: no text of an earlier request may pass for
    # the module's account of a refused value.
    for session in plan.sets:
        session.ErrorStr = ""
    if on_result is not None:
        return _hand_out(plan, bound, on_result)

    results = client_intf.gather(plan.calls, bound)
    for session in plan.bulk_sessions.values():
        session.BulkRepetitions = 0

    # A request that could not be built returns None; the single call then
    # says in ErrorStr why. Later requests on its session overwrite that, so
    # only each session's last request matters.
    last: dict[int, int] = {}
    for index, call in enumerate(plan.calls):
        last[id(call[0])] = index
    for index in last.values():
        if results[index] is None:
            plan.explain(index)
    return results


def _hand_out(plan: _Plan, bound: int, on_result: Callable[[int, Any], object]) -> None:
    def receive(index: int, result: Any, built: bool) -> None:
        # A request that could not be built is handed out before anything
        # is sent, with its session's ErrorStr saying why.
        if not built:
            plan.explain(index)
        on_result(index, result)

    try:
        client_intf.gather(plan.calls, bound, receive)
    finally:
        for session in plan.bulk_sessions.values():
            session.BulkRepetitions = 0

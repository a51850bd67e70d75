"""One-call helpers: open a session, do one operation, close it.

They return what the operation returns. A request that cannot be built (an
unknown object name, a SET value without a type) raises ValueError naming
the object; an exchange that fails (a time-out, an agent error) shows as
None values, as it does on a Session, whose ErrorStr a helper cannot hand
back: use a Session where the cause matters.
"""

from __future__ import annotations

from typing import Any

from .session import Session
from .varbind import VarbindLike, VarList


def _run(operation: str, names: tuple[VarbindLike, ...], session_options: dict[str, Any]):
    with Session(**session_options) as session:
        result = getattr(session, operation)(VarList(*names))
        if result is None:
            raise ValueError(session.ErrorStr)
        return result


def snmpget(*names: VarbindLike, **session_options: Any) -> tuple:
    """GET of the objects named (names or Varbinds) with a session opened
    from the keyword arguments; returns their values."""
    return _run("get", names, session_options)


def snmpgetnext(*names: VarbindLike, **session_options: Any) -> tuple:
    """GETNEXT of the objects named; returns the values that follow them."""
    return _run("getnext", names, session_options)


def snmpset(*varbinds: VarbindLike, **session_options: Any) -> int:
    """SET of the Varbinds given (each with its val, and a type when the MIB
    has none); returns 1 on success, 0 when the agent refused."""
    return _run("set", varbinds, session_options)


def snmpwalk(*names: VarbindLike, **session_options: Any) -> tuple:
    """Walks the subtrees of the objects named; returns every value found."""
    return _run("walk", names, session_options)


def snmpbulkwalk(*names: VarbindLike, maxrepetitions: int = 25, **session_options: Any) -> tuple:
    """Walks the subtrees of the objects named with GETBULK; returns every
    value found."""
    with Session(**session_options) as session:
        result = session.bulkwalk(VarList(*names), maxrepetitions)
        if result is None:
            raise ValueError(session.ErrorStr)
        return result

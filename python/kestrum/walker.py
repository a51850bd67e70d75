"""Subtree walks that stream their results and finish each root on its own.

The extension module's ``walk`` (and ``Session.bulkwalk`` on top of it)
gathers a whole walk before it returns. The walker here drives GETNEXT or
GETBULK requests itself, so that callers (the command-line tool above all)
can print rows as they arrive.

The module gives names only in the form a request asks for, never an OID on
its own, so the walker works in one of two canonical forms:

* numeric names (``UseNumeric``): subtree membership and order are decided
  on the numbers themselves;
* full names from the root (``.iso.org.dod...``): every arc is a label or a
  number, so a name lies in a root's subtree exactly when its text starts
  with the root's text and a dot. Order can't be told from labels, so a
  name seen twice for a root ends that root (an agent that goes backwards
  repeats itself sooner or later).

The roots themselves are put into canonical form by one GET, which echoes
their names. Results are handed back in the session's own naming: full names
are cut back to the short form (``ifDescr.5``) unless ``UseLongNames`` asks
for them.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field

from .varbind import Varbind, VarList

_EXCEPTION_TYPES = frozenset({"NOSUCHOBJECT", "NOSUCHINSTANCE", "ENDOFMIBVIEW"})


class WalkError(Exception):
    """A walk could not start: a root is unknown or the agent did not answer."""


def _name_text(vb: Varbind) -> str:
    tag = vb.tag or ""
    return f"{tag}.{vb.iid}" if vb.iid else tag


def _numeric_key(text: str) -> tuple[int, ...] | None:
    parts = text.strip(".").split(".")
    try:
        return tuple(int(p) for p in parts)
    except ValueError:
        return None


def _short_text(text: str) -> str:
    """A full name as text, cut back to the short form: from the deepest
    label on. (A name the tree has no type for keeps the numbers after its
    label, as the short form prints it.)"""
    arcs = text.split(".")
    for i in range(len(arcs) - 1, -1, -1):
        if arcs[i] and not arcs[i].isdigit():
            return ".".join(arcs[i:])
    return text


@dataclass
class _Root:
    position: int
    text: str  # canonical name of the root
    key: tuple[int, ...] | None  # numeric form, in numeric mode
    last: Varbind  # where the next request starts
    seen: set[str] = field(default_factory=set)
    last_key: tuple[int, ...] | None = None
    done: bool = False


class _Options:
    """Switches a session to the walker's canonical naming, and back."""

    def __init__(self, session):
        self.session = session
        self.numeric = bool(session.UseNumeric)
        self.long_names = bool(session.UseLongNames)
        self.short_names = not self.numeric and not self.long_names
        self.rendered = bool(session.UseSprintValue)

    def __enter__(self):
        if not self.numeric:
            self.session.UseLongNames = 1
        return self

    def __exit__(self, *exc):
        self.session.UseLongNames = int(self.long_names)


def iter_walk(
    session, varlist: VarList, *, bulk: bool, max_repetitions: int = 25
) -> Iterator[list[tuple[int, Varbind, object]]]:
    """Yields, request by request, the new results of the walk as
    ``(root position, Varbind, value)`` triples.

    Raises WalkError when a root is not known by name. A failed exchange
    ends the walk quietly, leaving the error in the session's ``ErrorStr``,
    ``ErrorNum`` and ``ErrorInd``.
    """
    if max_repetitions < 1:
        raise ValueError("max_repetitions must be at least 1")
    roots_in = list(varlist)
    if not roots_in:
        return
    with _Options(session) as opts:
        probe = VarList(*(Varbind(vb.tag, vb.iid) for vb in roots_in))
        if session.get(probe) is None:
            raise WalkError(session.ErrorStr or f"unknown object: {_first_unknown(roots_in)}")
        if session.ErrorInd < 0:
            return  # no answer: the session's error attributes say why
        if session.ErrorNum:
            # An SNMPv1 agent refuses a GET of a root that is no instance, so
            # the roots can't be had in canonical form: let the module walk.
            yield from _module_walk(session, roots_in, opts)
            return
        roots = []
        for position, vb in enumerate(probe):
            text = _name_text(vb)
            if not text:
                from .mib import unknown_object_hint

                raise WalkError(
                    f"unknown object: {_name_text(roots_in[position])} ({unknown_object_hint()})"
                )
            key = _numeric_key(text) if opts.numeric else None
            roots.append(_Root(position, text, key, Varbind(vb.tag, vb.iid), last_key=key))

        while True:
            active = [r for r in roots if not r.done]
            if not active:
                return
            request = VarList(*(Varbind(r.last.tag, r.last.iid) for r in active))
            if bulk:
                values = session.getbulk(0, max_repetitions, request)
                answers = request.varbinds
            else:
                values = session.getnext(request)
                answers = list(request)
            if values is None or session.ErrorNum or not answers:
                return
            batch = []
            for i, vb in enumerate(answers):
                root = active[i % len(active)]
                if root.done:
                    continue
                if vb is None or not _accept(root, vb, opts.numeric):
                    root.done = True
                    continue
                root.last = Varbind(vb.tag, vb.iid)
                value = values[i]
                if opts.short_names and vb.tag:
                    vb.tag = _short_text(vb.tag)
                    if vb.type == "OBJECTID" and opts.rendered and isinstance(value, str):
                        # The library renders OID values in the request's
                        # naming too: cut them back like the names.
                        value = vb.val = _short_text(value)
                batch.append((root.position, vb, value))
            if not batch and all(r.done for r in active):
                return
            yield batch


def _module_walk(session, roots_in, opts: _Options):
    """One walk by the extension module, handed back as a single batch."""
    session.UseLongNames = int(opts.long_names)
    request = VarList(*(Varbind(vb.tag, vb.iid) for vb in roots_in))
    values = session.walk(request)
    if values:
        yield [(0, vb, value) for vb, value in zip(request.varbinds, values)]


def _accept(root: _Root, vb: Varbind, numeric: bool) -> bool:
    if vb.type in _EXCEPTION_TYPES:
        return False
    text = _name_text(vb)
    if numeric:
        key = _numeric_key(text)
        if key is None or root.key is None:
            return False
        if len(key) <= len(root.key) or key[: len(root.key)] != root.key:
            return False
        if root.last_key is not None and key <= root.last_key:
            return False
        root.last_key = key
        return True
    if not text.startswith(root.text + "."):
        return False
    if text in root.seen:
        return False
    root.seen.add(text)
    return True


def _first_unknown(varbinds) -> str:
    return _name_text(varbinds[0]) if varbinds else ""

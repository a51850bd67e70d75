"""The MIB tree for people: what a name or OID stands for, and where the MIB
modules came from.

    import kestrum.mib
    obj = kestrum.mib.lookup("ifOperStatus.3")
    print(obj.oid_text, obj.module_name, obj.syntax, obj.enums)
    print(kestrum.mib.report().folders)

Names follow the rules of requests: a label (``sysDescr``), a label with an
instance (``sysDescr.0``), a module-qualified name (``SNMPv2-MIB::sysDescr.0``),
a full path of labels or numbers (``.iso.org.dod.internet.mgmt.mib-2.system``,
``.1.3.6.1.2.1.1.1.0``); with ``best_guess=1`` the first part is a regular
expression matched against every label, with ``best_guess=2`` the label is
looked up directly, as the session option ``BestGuess`` does.

The MIB modules are loaded as sessions load them (``MIBDIRS``, ``MIBS``, the
``mibdirs`` and ``mibs`` lines of the configuration files), at the first call.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

# The module's names for the MIB type codes of the tree.
_TYPE_NAMES = {
    1: "OBJECT IDENTIFIER",
    2: "OCTET STRING",
    3: "INTEGER",
    4: "NetworkAddress",
    5: "IpAddress",
    6: "Counter32",
    7: "Gauge32",
    8: "TimeTicks",
    9: "Opaque",
    10: "NULL",
    11: "Counter64",
    12: "BITS",
    14: "UInteger32",
    15: "Unsigned32",
    16: "Integer32",
}


def _intf():
    from . import mib_intf

    return mib_intf


@dataclass(frozen=True)
class MibObject:
    """What the MIB tree holds for a name: its OID and, when the tree knows
    the object, its definition. ``instance`` holds the sub-identifiers after
    the object's own OID (``(0,)`` for ``sysDescr.0``)."""

    oid: tuple[int, ...]
    instance: tuple[int, ...]
    labels: tuple[str, ...] = ()
    module: str | None = None
    base_type: str | None = None
    syntax: str | None = None
    kind: str | None = None
    access: str | None = None
    status: str | None = None
    enums: tuple[tuple[int, str], ...] = ()
    display_hint: str | None = None
    units: str | None = None
    indexes: tuple[str, ...] = ()
    implied: bool = False
    augments: str | None = None

    @property
    def known(self) -> bool:
        """False when no part of the OID has a name in the tree."""
        return bool(self.labels)

    def _suffix(self) -> str:
        return "".join(f".{n}" for n in self.instance)

    @property
    def oid_text(self) -> str:
        """The OID in numbers: ``.1.3.6.1.2.1.1.1.0``."""
        return "".join(f".{n}" for n in self.oid)

    @property
    def short_name(self) -> str:
        """The label with the instance: ``sysDescr.0``."""
        if not self.labels:
            return self.oid_text
        return self.labels[-1] + self._suffix()

    @property
    def full_name(self) -> str:
        """Every label from the root: ``.iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0``."""
        if not self.labels:
            return self.oid_text
        return "." + ".".join(self.labels) + self._suffix()

    @property
    def module_name(self) -> str:
        """The module-qualified name: ``SNMPv2-MIB::sysDescr.0``."""
        if not self.module:
            return self.short_name
        return f"{self.module}::{self.short_name}"


@dataclass(frozen=True)
class LoadReport:
    """What the loading of the MIB modules did: the folders searched in
    order, the modules loaded with their files, the modules asked for that
    did not load with the reason, the modules of the default list that no
    folder holds, and every problem found (those of the MIB files that come
    with kestrum are not logged at start-up)."""

    folders: tuple[str, ...]
    loaded: tuple[tuple[str, str], ...]
    failed: tuple[tuple[str | None, str | None, str], ...]
    missing_defaults: tuple[str, ...] = ()
    problems: tuple[str, ...] = ()

    @property
    def folders_used(self) -> tuple[str, ...]:
        """The folders that the loaded modules came from, in search order."""
        used = {os.path.dirname(path) for _, path in self.loaded}
        return tuple(f for f in self.folders if f.rstrip("/") in used)


def lookup(name: str, best_guess: int = 0) -> MibObject | None:
    """The OID of a name or OID and what the MIB tree holds for it; None
    when the name is unknown."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"give a name or an OID to look up, not {name!r}")
    found = _intf().lookup(name, best_guess)
    if found is None:
        return None
    oid = tuple(found["oid"])
    length = found["node_length"]
    if not length:
        return MibObject(oid=oid, instance=())
    return MibObject(
        oid=oid,
        instance=oid[length:],
        labels=tuple(found["labels"]),
        module=found["module"],
        base_type=_TYPE_NAMES.get(found["type"]),
        syntax=found["syntax"],
        kind=found["kind"],
        access=found["access"],
        status=found["status"],
        enums=tuple(found["enums"]),
        display_hint=found["display_hint"],
        units=found["units"],
        indexes=tuple(found["indexes"]),
        implied=found["implied"],
        augments=found["augments"],
    )


_report: LoadReport | None = None


def report() -> LoadReport:
    """What the loading of the MIB modules did (loaded once per process)."""
    global _report
    if _report is None:
        raw = _intf().report()
        _report = LoadReport(
            folders=tuple(raw["folders"]),
            loaded=tuple(entry[:2] for entry in raw["loaded"]),
            failed=tuple(raw["failed"]),
            missing_defaults=tuple(raw["missing_defaults"]),
            problems=tuple(raw["problems"]),
        )
    return _report


def unknown_object_hint() -> str:
    """Words for an "unknown object" error: how many MIB modules are loaded
    and from which folders, so that a user knows what to set."""
    try:
        loaded = report()
    except (ImportError, RuntimeError):
        return "set MIBDIRS and MIBS to load the MIB modules that define it"
    if not loaded.loaded:
        return (
            "no MIB module is loaded (searched: "
            + (":".join(loaded.folders) or "no folder")
            + "); set MIBDIRS to the folders of your MIB files"
        )
    return (
        f"{len(loaded.loaded)} MIB modules are loaded, from {':'.join(loaded.folders_used)}; "
        "set MIBDIRS and MIBS to load the module that defines it ('kestrum mib paths' lists them)"
    )

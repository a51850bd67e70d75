"""kestrum: a fast, synchronous SNMP manager.

    import kestrum
    with kestrum.Session(DestHost="127.0.0.1:1161", Community="public") as s:
        descr, uptime = s.get(kestrum.VarList("sysDescr.0", "sysUpTime.0"))

    kestrum.snmpwalk("system", DestHost="127.0.0.1:1161")

Set ``kestrum.verbose`` to a non-zero value to have the extension module
print its diagnostics.
"""

from __future__ import annotations

from .helpers import snmpbulkwalk, snmpget, snmpgetnext, snmpset, snmpwalk
from .session import Session, SessionError
from .varbind import Varbind, VarList

__version__ = "0.1.0"

__all__ = [
    "Session",
    "SessionError",
    "Varbind",
    "VarList",
    "snmpbulkwalk",
    "snmpget",
    "snmpgetnext",
    "snmpset",
    "snmpwalk",
    "verbose",
    "__version__",
]

# Read by the extension module at every call: non-zero prints its messages.
verbose = 0

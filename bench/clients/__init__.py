"""One adapter per SNMP client under test, all with the same small interface.

Each adapter module defines:

- ``NAME``: how the client is shown in the results;
- ``ASYNC``: True when its methods are coroutines (run on one event loop);
- ``PARALLEL``: how it does several walks at once ("threads" or "asyncio
  tasks"), or None when it can't;
- ``Client``: made from a :class:`clients.target.Target` (``Client(target)``,
  or ``await Client.create(target)`` when ASYNC), with ``walk()``,
  ``bulkwalk(max_repetitions)`` and ``gets(n)``, each returning how many
  objects or values it got, so that the harness can check nothing was cut;
- ``poll(target, max_repetitions)`` (a coroutine when ASYNC): what a poller
  does with one agent of a fleet: open a session, GET sysUpTime.0, bulk walk
  the table, close; returns the values got (1 + the table's objects).
"""

ADAPTERS = {
    "kestrum": "clients.kestrum_client",
    "gufo-snmp": "clients.gufo_client",
    "gufo-snmp-async": "clients.gufo_async_client",
    "pysnmp": "clients.pysnmp_client",
    "puresnmp": "clients.puresnmp_client",
}

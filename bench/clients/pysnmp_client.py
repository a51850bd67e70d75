"""pysnmp, its asyncio high-level API: for SNMPv2c the v1arch one (one
SnmpDispatcher per client, the faster of the two), for SNMPv3 the v3arch
one (one SnmpEngine per client). Several walks at once run as asyncio tasks
on one event loop.

MIB lookups are switched off (lookupMib=False): the client at its fastest."""

from __future__ import annotations

import asyncio

from pysnmp.hlapi.v1arch import asyncio as v1
from pysnmp.hlapi.v3arch import asyncio as v3

from .target import Target

NAME = "pysnmp"
ASYNC = True
PARALLEL = "asyncio tasks"


def _check(error_indication, error_status) -> None:
    if error_indication or error_status:
        raise RuntimeError(f"pysnmp failed: {error_indication or error_status.prettyPrint()}")


class Client:
    """One agent through one API: the calls of both take the same arguments
    but for the first ones (a dispatcher, or an engine and a context)."""

    @classmethod
    async def create(cls, target: Target) -> Client:
        self = cls()
        if target.version == 3:
            self.api = v3
            self.auth = v3.UsmUserData(
                target.user,
                target.auth_pass,
                target.priv_pass,
                authProtocol=v3.usmHMACSHAAuthProtocol,
                privProtocol=v3.usmAesCfb128Protocol,
            )
            self.engine = v3.SnmpEngine()
            self.transport = await v3.UdpTransportTarget.create(
                (target.host, target.port), timeout=target.timeout_s, retries=target.retries
            )
            self.leading = (self.engine, self.auth, self.transport, v3.ContextData())
        else:
            self.api = v1
            self.dispatcher = v1.SnmpDispatcher()
            self.transport = await v1.UdpTransportTarget.create(
                (target.host, target.port), timeout=target.timeout_s, retries=target.retries
            )
            self.leading = (self.dispatcher, v1.CommunityData(target.community), self.transport)
        self.root = target.root
        self.get_oid = target.get_oid
        return self

    def _object(self, oid: str):
        return self.api.ObjectType(self.api.ObjectIdentity(oid))

    async def walk(self) -> int:
        got = 0
        async for indication, status, _, varbinds in self.api.walk_cmd(
            *self.leading, self._object(self.root), lookupMib=False, lexicographicMode=False
        ):
            _check(indication, status)
            got += len(varbinds)
        return got

    async def bulkwalk(self, max_repetitions: int) -> int:
        got = 0
        async for indication, status, _, varbinds in self.api.bulk_walk_cmd(
            *self.leading,
            0,
            max_repetitions,
            self._object(self.root),
            lookupMib=False,
            lexicographicMode=False,
        ):
            _check(indication, status)
            got += len(varbinds)
        return got

    async def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            indication, status, _, varbinds = await self.api.get_cmd(
                *self.leading, self._object(self.get_oid), lookupMib=False
            )
            _check(indication, status)
            got += len(varbinds)
        return got


# The fleet's pollers share one dispatcher, as an application polling many
# agents from one event loop does, and poll at most 64 agents at once: the
# answers of 200 at once overflowed the shared socket's receive buffer while
# the event loop was busy, and the polls timed out. (A dispatcher per agent
# took twenty times the CPU.)
_fleet_dispatcher: v1.SnmpDispatcher | None = None
_fleet_slots: asyncio.Semaphore | None = None


async def poll(target: Target, max_repetitions: int) -> int:
    global _fleet_dispatcher, _fleet_slots
    if _fleet_dispatcher is None:
        _fleet_dispatcher, _fleet_slots = v1.SnmpDispatcher(), asyncio.Semaphore(64)
    async with _fleet_slots:
        transport = await v1.UdpTransportTarget.create(
            (target.host, target.port), timeout=target.timeout_s, retries=target.retries
        )
        leading = (_fleet_dispatcher, v1.CommunityData(target.community), transport)
        indication, status, _, varbinds = await v1.get_cmd(
            *leading, v1.ObjectType(v1.ObjectIdentity(target.uptime_oid)), lookupMib=False
        )
        _check(indication, status)
        # What came is kept until the poll ends, as a poller keeps what it got.
        got = list(varbinds)
        async for indication, status, _, varbinds in v1.bulk_walk_cmd(
            *leading,
            0,
            max_repetitions,
            v1.ObjectType(v1.ObjectIdentity(target.root)),
            lookupMib=False,
            lexicographicMode=False,
        ):
            _check(indication, status)
            got += varbinds
        return len(got)

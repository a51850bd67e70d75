"""pysnmp, its asyncio high-level API (v3arch): one SnmpEngine per client;
several walks at once run as asyncio tasks on one event loop.

MIB lookups are switched off (lookupMib=False): the client at its fastest."""

from __future__ import annotations

from pysnmp.hlapi.v3arch.asyncio import (
    CommunityData,
    ContextData,
    ObjectIdentity,
    ObjectType,
    SnmpEngine,
    UdpTransportTarget,
    UsmUserData,
    bulk_walk_cmd,
    get_cmd,
    usmAesCfb128Protocol,
    usmHMACSHAAuthProtocol,
    walk_cmd,
)

from .target import Target

NAME = "pysnmp"
ASYNC = True
PARALLEL = "asyncio tasks"


class Client:
    @classmethod
    async def create(cls, target: Target) -> Client:
        self = cls()
        self.engine = SnmpEngine()
        if target.version == 3:
            self.auth = UsmUserData(
                target.user,
                target.auth_pass,
                target.priv_pass,
                authProtocol=usmHMACSHAAuthProtocol,
                privProtocol=usmAesCfb128Protocol,
            )
        else:
            self.auth = CommunityData(target.community)
        self.transport = await UdpTransportTarget.create(
            (target.host, target.port), timeout=target.timeout_s, retries=target.retries
        )
        self.context = ContextData()
        self.root = target.root
        self.get_oid = target.get_oid
        return self

    @staticmethod
    def _check(error_indication, error_status) -> None:
        if error_indication or error_status:
            raise RuntimeError(f"pysnmp failed: {error_indication or error_status.prettyPrint()}")

    async def walk(self) -> int:
        got = 0
        async for indication, status, _, varbinds in walk_cmd(
            self.engine,
            self.auth,
            self.transport,
            self.context,
            ObjectType(ObjectIdentity(self.root)),
            lookupMib=False,
            lexicographicMode=False,
        ):
            self._check(indication, status)
            got += len(varbinds)
        return got

    async def bulkwalk(self, max_repetitions: int) -> int:
        got = 0
        async for indication, status, _, varbinds in bulk_walk_cmd(
            self.engine,
            self.auth,
            self.transport,
            self.context,
            0,
            max_repetitions,
            ObjectType(ObjectIdentity(self.root)),
            lookupMib=False,
            lexicographicMode=False,
        ):
            self._check(indication, status)
            got += len(varbinds)
        return got

    async def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            indication, status, _, varbinds = await get_cmd(
                self.engine,
                self.auth,
                self.transport,
                self.context,
                ObjectType(ObjectIdentity(self.get_oid)),
                lookupMib=False,
            )
            self._check(indication, status)
            got += len(varbinds)
        return got

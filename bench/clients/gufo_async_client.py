"""gufo-snmp, its asyncio client: one SnmpSession per client; several walks
at once run as asyncio tasks on one event loop."""

from __future__ import annotations

from gufo.snmp import Aes128Key, Sha1Key, SnmpVersion, User
from gufo.snmp.aio.client import SnmpSession

from .target import Target

NAME = "gufo-snmp (asyncio)"
ASYNC = True
PARALLEL = "asyncio tasks"


def _session(target: Target) -> SnmpSession:
    if target.version == 3:
        user = User(
            target.user,
            auth_key=Sha1Key(target.auth_pass.encode()),
            priv_key=Aes128Key(target.priv_pass.encode()),
        )
        return SnmpSession(addr=target.host, port=target.port, user=user, timeout=target.timeout_s)
    return SnmpSession(
        addr=target.host,
        port=target.port,
        community=target.community,
        version=SnmpVersion.v2c,
        timeout=target.timeout_s,
    )


class Client:
    @classmethod
    async def create(cls, target: Target) -> Client:
        self = cls()
        self.session = _session(target)
        # Entering the session runs SNMPv3 discovery.
        await self.session.__aenter__()
        self.root = target.root
        self.get_oid = target.get_oid
        return self

    async def walk(self) -> int:
        got = 0
        async for _ in self.session.getnext(self.root):
            got += 1
        return got

    async def bulkwalk(self, max_repetitions: int) -> int:
        got = 0
        async for _ in self.session.getbulk(self.root, max_repetitions=max_repetitions):
            got += 1
        return got

    async def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            got += await self.session.get(self.get_oid) is not None
        return got


async def poll(target: Target, max_repetitions: int) -> int:
    async with _session(target) as session:
        # The table is kept until the poll ends, as a poller keeps what it got.
        uptime = await session.get(target.uptime_oid)
        table = [row async for row in session.getbulk(target.root, max_repetitions=max_repetitions)]
        return (uptime is not None) + len(table)

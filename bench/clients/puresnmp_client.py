"""puresnmp (with puresnmp-crypto for SNMPv3): one client per client; several
walks at once run as asyncio tasks on one event loop."""

from __future__ import annotations

from puresnmp import V2C, V3, Auth, Priv, PyWrapper
from puresnmp import Client as PureClient

from .target import Target

NAME = "puresnmp"
ASYNC = True
PARALLEL = "asyncio tasks"


class Client:
    @classmethod
    async def create(cls, target: Target) -> Client:
        self = cls()
        if target.version == 3:
            credentials = V3(
                target.user,
                Auth(target.auth_pass.encode(), "sha1"),
                Priv(target.priv_pass.encode(), "aes"),
            )
        else:
            credentials = V2C(target.community)
        self.client = PyWrapper(PureClient(target.host, credentials, port=target.port))
        self.root = target.root
        self.get_oid = target.get_oid
        return self

    async def walk(self) -> int:
        got = 0
        async for _ in self.client.walk(self.root):
            got += 1
        return got

    async def bulkwalk(self, max_repetitions: int) -> int:
        got = 0
        async for _ in self.client.bulkwalk([self.root], bulk_size=max_repetitions):
            got += 1
        return got

    async def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            got += await self.client.get(self.get_oid) is not None
        return got

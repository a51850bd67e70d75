"""gufo-snmp, its synchronous client: one SnmpSession per client; several
walks at once run in threads."""

from __future__ import annotations

from gufo.snmp import Aes128Key, Sha1Key, SnmpVersion, User
from gufo.snmp.sync.client import SnmpSession

from .target import Target

NAME = "gufo-snmp"
ASYNC = False
PARALLEL = "threads"


class Client:
    def __init__(self, target: Target) -> None:
        if target.version == 3:
            user = User(
                target.user,
                auth_key=Sha1Key(target.auth_pass.encode()),
                priv_key=Aes128Key(target.priv_pass.encode()),
            )
            self.session = SnmpSession(
                addr=target.host, port=target.port, user=user, timeout=target.timeout_s
            )
        else:
            self.session = SnmpSession(
                addr=target.host,
                port=target.port,
                community=target.community,
                version=SnmpVersion.v2c,
                timeout=target.timeout_s,
            )
        # Entering the session runs SNMPv3 discovery.
        self.session.__enter__()
        self.root = target.root
        self.get_oid = target.get_oid

    def walk(self) -> int:
        return sum(1 for _ in self.session.getnext(self.root))

    def bulkwalk(self, max_repetitions: int) -> int:
        return sum(1 for _ in self.session.getbulk(self.root, max_repetitions=max_repetitions))

    def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            got += self.session.get(self.get_oid) is not None
        return got


def poll(target: Target, max_repetitions: int) -> int:
    with SnmpSession(
        addr=target.host,
        port=target.port,
        community=target.community,
        version=SnmpVersion.v2c,
        timeout=target.timeout_s,
    ) as session:
        # The table is kept until the poll ends, as a poller keeps what it got.
        uptime = session.get(target.uptime_oid)
        table = list(session.getbulk(target.root, max_repetitions=max_repetitions))
        return (uptime is not None) + len(table)

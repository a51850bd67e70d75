"""kestrum: one Session per client; several walks at once run in threads."""

from __future__ import annotations

import kestrum

from .target import Target

NAME = "kestrum"
ASYNC = False
PARALLEL = "threads"


class Client:
    def __init__(self, target: Target) -> None:
        peer = f"udp:{target.host}:{target.port}"
        timeout_us = int(target.timeout_s * 1_000_000)
        if target.version == 3:
            self.session = kestrum.Session(
                Version=3,
                DestHost=peer,
                SecName=target.user,
                SecLevel="authPriv",
                AuthProto="SHA",
                AuthPass=target.auth_pass,
                PrivProto="AES",
                PrivPass=target.priv_pass,
                Timeout=timeout_us,
                Retries=target.retries,
            )
        else:
            self.session = kestrum.Session(
                Version=2,
                DestHost=peer,
                Community=target.community,
                Timeout=timeout_us,
                Retries=target.retries,
            )
        self.root = "." + target.root
        tag, _, iid = target.get_oid.rpartition(".")
        self.get_tag, self.get_iid = "." + tag, iid

    def _check(self, result: tuple | None, what: str) -> tuple:
        if result is None or self.session.ErrorStr:
            raise RuntimeError(f"kestrum {what} failed: {self.session.ErrorStr!r}")
        return result

    def walk(self) -> int:
        varlist = kestrum.VarList(kestrum.Varbind(self.root))
        return len(self._check(self.session.walk(varlist), "walk"))

    def bulkwalk(self, max_repetitions: int) -> int:
        varlist = kestrum.VarList(kestrum.Varbind(self.root))
        result = self.session.bulkwalk(varlist, maxrepetitions=max_repetitions)
        return len(self._check(result, "bulkwalk"))

    def gets(self, n: int) -> int:
        got = 0
        for _ in range(n):
            varlist = kestrum.VarList(kestrum.Varbind(self.get_tag, self.get_iid))
            values = self._check(self.session.get(varlist), "get")
            got += values[0] is not None
        return got


def poll(target: Target, max_repetitions: int) -> int:
    tag, _, iid = target.uptime_oid.rpartition(".")
    with kestrum.Session(
        Version=2,
        DestHost=f"udp:{target.host}:{target.port}",
        Community=target.community,
        Timeout=int(target.timeout_s * 1_000_000),
        Retries=target.retries,
    ) as session:
        uptime = session.get(kestrum.VarList(kestrum.Varbind("." + tag, iid)))
        table = session.bulkwalk(
            kestrum.VarList(kestrum.Varbind("." + target.root)), maxrepetitions=max_repetitions
        )
        if uptime is None or table is None or session.ErrorStr:
            raise RuntimeError(f"kestrum poll failed: {session.ErrorStr!r}")
        return (uptime[0] is not None) + len(table)


def _fleet_sessions(targets: list[Target]) -> list[kestrum.Session]:
    return [
        kestrum.Session(
            Version=2,
            DestHost=f"udp:{t.host}:{t.port}",
            Community=t.community,
            Timeout=int(t.timeout_s * 1_000_000),
            Retries=t.retries,
        )
        for t in targets
    ]


def _fleet_requests(sessions: list[kestrum.Session], targets: list[Target], max_repetitions: int):
    """Each agent's GET and bulk walk, made as gather takes them."""
    tag, _, iid = targets[0].uptime_oid.rpartition(".")
    for session, t in zip(sessions, targets):
        yield (session, "get", kestrum.VarList(kestrum.Varbind("." + tag, iid)))
        yield (
            session,
            "bulkwalk",
            kestrum.VarList(kestrum.Varbind("." + t.root)),
            {"maxrepetitions": max_repetitions},
        )


def poll_all(targets: list[Target], max_repetitions: int) -> list[int]:
    """The whole fleet in one kestrum.gather, each result handed out as its
    request ends: every session opened, its GET and its bulk walk sent by
    the engine from this thread, each agent's table counted and dropped as
    soon as its walk ends (and its session closed then), as a poller that
    stores each device's data would."""
    sessions = _fleet_sessions(targets)
    counts = [0] * len(targets)

    def receive(index: int, result: tuple | None) -> None:
        agent = index // 2
        session = sessions[agent]
        if result is None or session.ErrorStr:
            raise RuntimeError(f"kestrum gather poll failed: {session.ErrorStr!r}")
        counts[agent] += len(result) if index % 2 else result[0] is not None

    try:
        kestrum.gather(_fleet_requests(sessions, targets, max_repetitions), on_result=receive)
        return counts
    finally:
        for session in sessions:
            session.close()


def poll_all_list(targets: list[Target], max_repetitions: int) -> list[int]:
    """The whole fleet in one kestrum.gather that returns every result at
    once: all the fleet's tables are alive together at its end."""
    sessions = _fleet_sessions(targets)
    try:
        requests = list(_fleet_requests(sessions, targets, max_repetitions))
        results = kestrum.gather(requests)
        counts = []
        for session, uptime, table in zip(sessions, results[0::2], results[1::2]):
            if uptime is None or table is None or session.ErrorStr:
                raise RuntimeError(f"kestrum gather poll failed: {session.ErrorStr!r}")
            counts.append((uptime[0] is not None) + len(table))
        return counts
    finally:
        for session in sessions:
            session.close()

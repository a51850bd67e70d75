"""Many threads at once, each with its own session and its own mix of options,
against one snmpsim agent: every result must be exactly what the same request
gives when it runs alone.

The expected results are taken first, one thread after the other; then all
threads run their requests together for a few seconds (KESTRUM_THREADS_SECONDS,
default 3) and every single result is compared with the expected one. Each
thread writes its own object, so its SETs and the GETs that read them back
have fixed answers too.
"""

from __future__ import annotations

import os
import threading
import time
from dataclasses import dataclass, field

import kestrum
import pytest
from agent_data import KT, RECORDS, snmprec
from snmpsim_agent import SnmpsimAgent

DURATION = float(os.environ.get("KESTRUM_THREADS_SECONDS", "3"))
AUTH_PASS = "auth-pass-phrase"
PRIV_PASS = "priv-pass-phrase"
# The values a thread's SETs cycle through.
SET_CYCLE = 3


@dataclass(frozen=True)
class Profile:
    name: str
    options: dict = field(default_factory=dict)  # request options (UseNumeric, ...)
    v3: dict | None = None  # SNMPv3 session arguments; None: SNMPv2c


PROFILES = [
    Profile("short names"),
    Profile("numeric", {"UseNumeric": 1}),
    Profile("long names", {"UseLongNames": 1}),
    Profile("enums", {"UseEnums": 1}),
    Profile("sprint values", {"UseSprintValue": 1}),
    Profile("pattern search, long names", {"BestGuess": 1, "UseLongNames": 1}),
    Profile("direct lookup, numeric", {"BestGuess": 2, "UseNumeric": 1}),
    Profile("enums, numeric, long names", {"UseEnums": 1, "UseNumeric": 1, "UseLongNames": 1}),
    Profile(
        "v3 authPriv, numeric",
        {"UseNumeric": 1},
        {"SecName": "sha-aes", "SecLevel": "authPriv", "AuthProto": "SHA", "PrivProto": "AES"},
    ),
    Profile(
        "v3 authNoPriv, enums",
        {"UseEnums": 1},
        {"SecName": "sha256", "SecLevel": "authNoPriv", "AuthProto": "SHA-256"},
    ),
    Profile(
        "v3 noAuthNoPriv, long names, sprint values",
        {"UseLongNames": 1, "UseSprintValue": 1},
        {"SecName": "plain", "SecLevel": "noAuthNoPriv"},
    ),
]

V3_USERS = [
    {
        "user": "sha-aes",
        "auth_proto": "SHA",
        "auth_key": AUTH_PASS,
        "priv_proto": "AES",
        "priv_key": PRIV_PASS,
    },
    {"user": "sha256", "auth_proto": "SHA256", "auth_key": AUTH_PASS},
    {"user": "plain"},
]


def own_row(thread: int) -> str:
    """The ktValue row that only this thread writes."""
    return str(100 + thread)


DATA = snmprec(
    RECORDS
    + [(f"{KT}.30.1.2.{own_row(t)}", "4:writecache", "value=start") for t in range(len(PROFILES))]
)


@pytest.fixture(scope="module")
def threads_agent():
    with SnmpsimAgent({"public": DATA}, v3_users=V3_USERS) as running:
        yield running


def open_session(agent: SnmpsimAgent, profile: Profile) -> kestrum.Session:
    common = {"DestHost": agent.peer, "Timeout": 3_000_000, "Retries": 3, **profile.options}
    if profile.v3 is None:
        return kestrum.Session(Community="public", **common)
    return kestrum.Session(
        Version=3, AuthPass=AUTH_PASS, PrivPass=PRIV_PASS, **profile.v3, **common
    )


def outcome(session: kestrum.Session, result, varlist: kestrum.VarList) -> tuple:
    """Everything a request hands back: its result, every Varbind of the list
    and the session's error attributes."""
    varbinds = tuple((vb.tag, vb.iid, vb.type, vb.val) for vb in varlist)
    return result, varbinds, session.ErrorStr, session.ErrorNum, session.ErrorInd


def requests(thread: int):
    """(label, run) for every request of one round; run(session) gives the
    outcome. The SETs and GETs of the thread's own row come once per value of
    the cycle."""

    def get(session):
        varlist = kestrum.VarList(
            "sysDescr.0",
            "ifAdminStatus.2",
            "ktEnum.0",
            "ktCounter64.0",
            "ktIpAddress.0",
            "ktOctets.0",
            "ktBits.0",
        )
        return outcome(session, session.get(varlist), varlist)

    def getnext(session):
        varlist = kestrum.VarList("sysContact", "ifDescr.1", "ktTimeTicks")
        return outcome(session, session.getnext(varlist), varlist)

    def getbulk(session):
        varlist = kestrum.VarList("sysName", "ifDescr")
        return outcome(session, session.getbulk(1, 3, varlist), varlist)

    def walk(*roots):
        def run(session):
            varlist = kestrum.VarList(*roots)
            return outcome(session, session.walk(varlist), varlist)

        return run

    def set_own(value):
        def run(session):
            varlist = kestrum.VarList(kestrum.Varbind("ktValue", own_row(thread), val=value))
            return outcome(session, session.set(varlist), varlist)

        return run

    def get_own(session):
        varlist = kestrum.VarList(kestrum.Varbind("ktValue", own_row(thread)))
        return outcome(session, session.get(varlist), varlist)

    steps = [
        ("GET", get),
        ("WALK system", walk("system")),
        ("GETNEXT", getnext),
        ("WALK ifDescr, ifAdminStatus", walk("ifDescr", "ifAdminStatus")),
        ("GETBULK", getbulk),
        ("WALK ipAddrEntry", walk("ipAddrEntry")),
    ]
    for k in range(SET_CYCLE):
        value = f"thread {thread} value {k}"
        steps += [(f"SET {value!r}", set_own(value)), (f"GET after SET {value!r}", get_own)]
    return steps


def expected_outcomes(agent: SnmpsimAgent) -> list[list[tuple]]:
    """Each thread's round, run alone."""
    expected = []
    for thread, profile in enumerate(PROFILES):
        with open_session(agent, profile) as session:
            expected.append([run(session) for _, run in requests(thread)])
    return expected


def test_expected_outcomes_are_answers_in_each_threads_form(threads_agent):
    """The baseline itself: every request answered without error, and the
    option mixes give names and values in different forms, so that one
    thread's form leaking into another's would show."""
    expected = expected_outcomes(threads_agent)
    for profile, outcomes in zip(PROFILES, expected):
        for result, varbinds, *errors in outcomes:
            assert errors == ["", 0, 0], profile.name
            assert result not in (None, (), 0), profile.name
            assert all(vb[0] for vb in varbinds), profile.name
    first_tags = {p.name: expected[i][0][1][0][0] for i, p in enumerate(PROFILES)}
    assert first_tags["short names"] == "sysDescr"
    assert first_tags["numeric"].startswith(".1.3.6.1.2.1.1.1")
    assert first_tags["long names"].startswith(".iso.org.dod.internet")
    enums = {p.name: expected[i][0][0][1] for i, p in enumerate(PROFILES)}  # ifAdminStatus.2
    assert enums["short names"] == "2"
    assert enums["enums"] == "down"


def test_threads_with_their_own_sessions_and_options_get_exact_results(threads_agent):
    expected = expected_outcomes(threads_agent)
    sessions = [open_session(threads_agent, profile) for profile in PROFILES]
    start = threading.Barrier(len(PROFILES))
    deadline = [0.0]
    problems: list[str] = []
    rounds = [0] * len(PROFILES)
    checked = [0] * len(PROFILES)

    def run(thread: int) -> None:
        session, steps = sessions[thread], requests(thread)
        try:
            if start.wait() == 0:
                deadline[0] = time.monotonic() + DURATION
            start.wait()
            while time.monotonic() < deadline[0] or rounds[thread] == 0:
                for (label, request), wanted in zip(steps, expected[thread]):
                    got = request(session)
                    checked[thread] += 1
                    if got != wanted:
                        problems.append(
                            f"{PROFILES[thread].name}, {label}:\n  got  {got!r}\n  want {wanted!r}"
                        )
                        return
                rounds[thread] += 1
        except Exception as exc:  # noqa: BLE001 - reported by the test below
            problems.append(f"{PROFILES[thread].name}: {exc!r}")
            start.abort()

    workers = [threading.Thread(target=run, args=(t,)) for t in range(len(PROFILES))]
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=DURATION + 120)
    finally:
        for session in sessions:
            session.close()
    assert not any(worker.is_alive() for worker in workers), "a thread did not finish"
    assert not problems, "\n".join(problems[:5])
    assert all(r >= 1 for r in rounds), rounds
    print(f"{sum(checked)} results checked in {sum(rounds)} rounds by {len(PROFILES)} threads")

"""kestrum.gather: many sessions' requests in one call. Every request is run
both ways, by its single call and by gather, against the same agents, and
everything is compared: results, each Varbind, and each session's ErrorStr,
ErrorNum and ErrorInd. Then the order on one session, the bound on sessions
in flight, a silent agent among answering ones, and bad arguments; and the
form that hands each result out as its request ends (on_result)."""

from __future__ import annotations

import sys
import threading
import time

import kestrum
import pytest
from agent_data import IF_ENTRY, SYSTEM, snmprec
from scripted_responder import MibView, octets, parse_oid
from snmpsim_agent import SnmpsimAgent

AUTH_PASS = "auth-pass-phrase"
PRIV_PASS = "priv-pass-phrase"

DATA = snmprec(
    [
        (f"{SYSTEM}.1.0", 4, "gather agent"),
        (f"{SYSTEM}.3.0", 67, "360"),
        (f"{SYSTEM}.4.0", "4:writecache", "value=nobody"),
        (f"{SYSTEM}.5.0", 4, "fleetbox"),
        (f"{SYSTEM}.6.0", 4, "rack 9"),
        (f"{IF_ENTRY}.2.1", 4, "eth0"),
        (f"{IF_ENTRY}.2.2", 4, "eth1"),
        (f"{IF_ENTRY}.7.1", 2, "1"),
        (f"{IF_ENTRY}.7.2", 2, "2"),
        # Enough rows that a walk's objects are made in several batches.
        *[(f"{IF_ENTRY}.8.{n}", 2, str(n % 3 + 1)) for n in range(1, 151)],
    ]
)


@pytest.fixture(scope="module")
def agents():
    """Two SNMPv2c agents and one that also speaks SNMPv3, at once."""
    users = [
        {
            "user": "gatherer",
            "auth_proto": "SHA",
            "auth_key": AUTH_PASS,
            "priv_proto": "AES",
            "priv_key": PRIV_PASS,
        }
    ]
    with (
        SnmpsimAgent({"public": DATA}) as first,
        SnmpsimAgent({"public": DATA}) as second,
        SnmpsimAgent({"public": DATA}, v3_users=users) as third,
    ):
        yield [first, second, third]


def open_kind(kind: str, agent, **options) -> kestrum.Session:
    options.setdefault("Timeout", 1_000_000)
    options.setdefault("Retries", 1)
    if kind == "v3":
        return kestrum.Session(
            Version=3,
            DestHost=agent.peer,
            SecName="gatherer",
            SecLevel="authPriv",
            AuthProto="SHA",
            AuthPass=AUTH_PASS,
            PrivProto="AES",
            PrivPass=PRIV_PASS,
            **options,
        )
    version = 1 if kind == "v1" else 2
    bulk = options.pop("BulkRepetitions", None)
    session = kestrum.Session(Version=version, DestHost=agent.peer, Community="public", **options)
    if bulk is not None:
        session.BulkRepetitions = bulk
    return session


def varlist_of(spec):
    """A fresh VarList from names, or from (name, value[, type]) for a SET."""
    return kestrum.VarList(*[kestrum.Varbind(*s) if isinstance(s, tuple) else s for s in spec])


def state(varlist):
    return [(vb.tag, vb.iid, vb.val, vb.type) for vb in varlist]


def single_call(session, operation, varlist, options):
    if operation == "bulkwalk" and options:
        return session.bulkwalk(varlist, options["maxrepetitions"])
    if operation == "getbulk":
        return session.getbulk(options["nonrepeaters"], options["maxrepetitions"], varlist)
    return getattr(session, operation)(varlist)


# (kind of session, session options, the session's requests in order)
CASES = [
    ("v2c", {}, [("get", ["sysDescr.0", "sysName.0"], None)]),
    ("v2c", {}, [("get", ["sysDescr.0", "sysLocation.1", "ifDescr.2"], None)]),  # noSuchInstance
    ("v2c", {}, [("getnext", ["sysDescr", "ifDescr.1"], None)]),
    ("v2c", {}, [("getbulk", ["sysUpTime", "ifDescr"], {"nonrepeaters": 1, "maxrepetitions": 3})]),
    ("v2c", {}, [("set", [("sysContact", "0", "gathered")], None)]),
    ("v2c", {}, [("set", [("sysName", "0", "renamed")], None)]),
    ("v2c", {}, [("set", [("ifAdminStatus", "1", "Down")], None)]),  # refused before sending
    ("v2c", {}, [("get", ["kestrumNoSuchObject.0"], None)]),  # not built
    ("v2c", {"UseNumeric": 1}, [("get", ["sysDescr.0"], None), ("getnext", ["ifDescr"], None)]),
    (
        "v2c",
        {"UseLongNames": 1, "UseEnums": 1},
        [("get", ["ifAdminStatus.2", "sysUpTime.0"], None)],
    ),
    ("v1", {}, [("get", ["sysDescr.0", "sysLocation.1"], None)]),  # noSuchName
    ("v1", {"RetryNoSuch": 1}, [("get", ["sysLocation.1", "sysDescr.0", "sysName.0"], None)]),
    (
        "v1",
        {},
        [("getbulk", ["ifDescr"], {"nonrepeaters": 0, "maxrepetitions": 2})],
    ),  # no GETBULK in v1
    (
        "v3",
        {},
        [
            ("get", ["sysDescr.0"], None),
            ("getbulk", ["ifDescr"], {"nonrepeaters": 0, "maxrepetitions": 5}),
        ],
    ),
    (
        "v3",
        {},
        [("set", [("sysContact", "0", "v3 gathered")], None), ("get", ["sysContact.0"], None)],
    ),
    ("v2c", {}, [("walk", ["system"], None)]),
    ("v2c", {}, [("walk", ["ifOperStatus"], None), ("bulkwalk", ["ifOperStatus"], None)]),
    (
        "v2c",
        {},
        [("walk", ["ifDescr", "ifAdminStatus"], None), ("walk", ["kestrumNoSuchObject"], None)],
    ),
    ("v2c", {}, [("bulkwalk", ["ifDescr", "sysName"], {"maxrepetitions": 2})]),
    (
        "v2c",
        {"BulkRepetitions": 3},
        [("walk", ["ifTable"], None), ("bulkwalk", ["system"], None), ("walk", ["ifDescr"], None)],
    ),
    ("v1", {}, [("walk", ["system"], None), ("bulkwalk", ["ifDescr"], None)]),
    ("v3", {}, [("bulkwalk", ["system", "ifTable"], {"maxrepetitions": 4})]),
    # One session, requests one after another, the last one not built: the
    # session ends with what that last single call says.
    (
        "v2c",
        {},
        [
            ("get", ["sysDescr.0"], None),
            ("getnext", ["sysName"], None),
            ("get", ["kestrumNoSuchObject.0"], None),
        ],
    ),
    ("v2c", {}, [("get", ["kestrumNoSuchObject.0"], None), ("get", ["sysDescr.0"], None)]),
]


def run_cases(agents, both_ways):
    """Opens the sessions of CASES (each on one of the agents in turn) and
    runs their requests; returns (sessions, results, varlists). Handed out,
    each result is a (result, ErrorStr, ErrorNum, ErrorInd) as its session
    told when the result came."""
    sessions, requests = [], []
    for n, (kind, options, calls) in enumerate(CASES):
        agent = agents[2] if kind == "v3" else agents[n % 2]
        session = open_kind(kind, agent, **options)
        sessions.append(session)
        for operation, spec, call_options in calls:
            varlist = varlist_of(spec)
            requests.append(
                (session, operation, varlist) + ((call_options,) if call_options else ())
            )
    if both_ways == "single":
        results = [
            single_call(s, op, vl, r[3] if len(r) == 4 else None)
            for r in requests
            for s, op, vl in [r[:3]]
        ]
    elif both_ways == "handed out":
        results = [None] * len(requests)

        def receive(index, result):
            session = requests[index][0]
            results[index] = (result, session.ErrorStr, session.ErrorNum, session.ErrorInd)

        assert kestrum.gather(iter(requests), concurrency=4, on_result=receive) is None
    else:
        results = kestrum.gather(requests, concurrency=4)
    return sessions, results, [r[2] for r in requests]


def test_every_request_gives_what_its_single_call_gives(agents):
    singles = run_cases(agents, "single")
    gathered = run_cases(agents, "gather")
    try:
        for s1, s2 in zip(singles[0], gathered[0]):
            assert s2.BulkRepetitions == s1.BulkRepetitions
            assert (s2.ErrorStr, s2.ErrorNum, s2.ErrorInd) == (
                s1.ErrorStr,
                s1.ErrorNum,
                s1.ErrorInd,
            )
        assert gathered[1] == singles[1]
        assert [state(v) for v in gathered[2]] == [state(v) for v in singles[2]]
        # The cases mean something: answers, agent errors and requests not built.
        assert singles[1][0] == ("gather agent", "fleetbox")
        assert {(s.ErrorNum, s.ErrorInd) for s in singles[0]} >= {(0, 0), (2, 2), (0, -7)}
        assert None in singles[1]
        assert max(len(r) for r in singles[1] if isinstance(r, tuple)) >= 150
    finally:
        for session in singles[0] + gathered[0]:
            session.close()


def test_each_result_handed_out_is_what_its_single_call_gives(agents):
    # Each single call's result, its session's triple read right after it,
    # and its varlist, against each result as it is handed out.
    one_by_one = []
    for n, (kind, options, calls) in enumerate(CASES):
        agent = agents[2] if kind == "v3" else agents[n % 2]
        session = open_kind(kind, agent, **options)
        for operation, spec, call_options in calls:
            varlist = varlist_of(spec)
            result = single_call(session, operation, varlist, call_options)
            one_by_one.append(
                (result, session.ErrorStr, session.ErrorNum, session.ErrorInd, state(varlist))
            )
        session.close()
    handed = run_cases(agents, "handed out")
    try:
        got = [r + (state(v),) for r, v in zip(handed[1], handed[2])]
        assert got == one_by_one
        assert None in [r[0] for r in got]  # a request not built is handed out too
    finally:
        for session in handed[0]:
            session.close()


def test_handed_out_requests_are_let_go_and_run_in_order(responder, open_session):
    running = responder(VIEW)
    session = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=0)
    names = ["sysDescr.0", "sysContact.0", "sysName.0"]
    varlists = [kestrum.VarList(n) for n in names]

    def refs(j):
        return sys.getrefcount(varlists[j])

    alone = [refs(j) for j in range(3)]
    seen = []

    def receive(index, result):
        # The requests handed out before are no longer held by gather.
        held = [refs(j) - alone[j] for j in range(index)]
        seen.append((index, result, held))
        if index == 2:
            session.close()  # a poller done with a device may close it here

    requests = ((session, "get", v) for v in varlists)
    assert kestrum.gather(requests, on_result=receive) is None
    assert seen == [
        (0, ("value 1",), []),
        (1, ("value 4",), [0]),
        (2, ("value 5",), [0, 0]),
    ]
    assert [refs(j) for j in range(3)] == alone
    assert session.closed


def test_an_exception_in_on_result_stops_gather_and_leaves_the_sessions_usable(
    responder, open_session
):
    fast = responder(VIEW)
    slow = responder(lambda request: (time.sleep(0.3), VIEW(request))[1])
    quick = open_session(DestHost=fast.peer, Timeout=2_000_000, Retries=0)
    waiting = open_session(DestHost=slow.peer, Timeout=2_000_000, Retries=0)
    seen = []

    class Enough(Exception):
        pass

    def receive(index, result):
        seen.append(index)
        raise Enough("stop here")

    requests = [
        (waiting, "get", kestrum.VarList("sysName.0")),
        (quick, "get", kestrum.VarList("sysName.0")),
        (quick, "get", kestrum.VarList("sysDescr.0")),
        (waiting, "walk", kestrum.VarList("system")),
    ]
    started = time.monotonic()
    with pytest.raises(Enough, match="stop here"):
        kestrum.gather(requests, on_result=receive)
    assert time.monotonic() - started < 0.25  # the slow agent's answer was not awaited
    assert seen == [1]
    assert "gather stopped before this request ended" in waiting.ErrorStr
    assert len(fast.requests) == 1  # quick's second request never went out
    time.sleep(0.35)  # the slow agent's late answer arrives, and is dropped
    assert waiting.get(kestrum.VarList("sysDescr.0")) == ("value 1",)
    assert quick.get(kestrum.VarList("sysDescr.0")) == ("value 1",)


def test_on_result_cannot_use_a_session_gather_holds_nor_gather_again(responder, open_session):
    running = responder(VIEW)
    session = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=0)
    other = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=0)
    inside = {}

    def use_session(index, result):
        inside["result"] = session.get(kestrum.VarList("sysDescr.0"))
        inside["error"] = session.ErrorStr
        # A session gather does not hold answers as usual.
        inside["other"] = other.get(kestrum.VarList("sysDescr.0"))

    kestrum.gather([(session, "get", kestrum.VarList("sysName.0"))], on_result=use_session)
    assert inside["result"] == (None,)
    assert "a gather in the same thread holds the session" in inside["error"]
    assert inside["other"] == ("value 1",)
    assert session.get(kestrum.VarList("sysDescr.0")) == ("value 1",)

    def gather_again(index, result):
        kestrum.gather([(other, "get", kestrum.VarList("sysDescr.0"))])

    with pytest.raises(RuntimeError, match="inside another gather's on_result"):
        kestrum.gather([(session, "get", kestrum.VarList("sysName.0"))], on_result=gather_again)
    assert kestrum.gather([(other, "get", kestrum.VarList("sysName.0"))]) == [("value 5",)]


def test_handed_out_requests_are_all_checked_before_anything_is_sent(responder, open_session):
    running = responder(VIEW)
    session = open_session(DestHost=running.peer, Timeout=500_000, Retries=0)

    def requests():
        yield (session, "get", kestrum.VarList("sysName.0"))
        yield (session, "fetch", kestrum.VarList("sysName.0"))

    seen = []
    with pytest.raises(ValueError, match="request 1: unknown operation 'fetch'"):
        kestrum.gather(requests(), on_result=lambda *args: seen.append(args))
    with pytest.raises(TypeError, match="on_result must be callable"):
        kestrum.gather([(session, "get", "sysName.0")], on_result=5)
    with pytest.raises(TypeError, match="iterable of requests"):
        kestrum.gather(42, on_result=print)
    assert seen == [] and running.requests == []


# ---- scripted agents: order, bound, silence ----

VIEW = MibView({f"{SYSTEM}.{n}.0": octets(f"value {n}") for n in range(1, 8)})


def test_requests_on_one_session_go_in_order_one_at_a_time(responder, open_session):
    seen = []
    in_flight = []

    def handler(request):
        in_flight.append(1)
        seen.append((len(in_flight), request.oids[0]))
        time.sleep(0.01)
        in_flight.pop()
        return VIEW(request)

    running = responder(handler)
    session = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=0)
    names = ["sysDescr.0", "sysContact.0", "sysObjectID.0", "sysName.0", "sysLocation.0"]
    results = kestrum.gather([(session, "get", kestrum.VarList(n)) for n in names])
    expected_oids = [parse_oid(f"{SYSTEM}.{n}.0") for n in (1, 4, 2, 5, 6)]
    assert seen == [(1, oid) for oid in expected_oids]
    assert results == [(f"value {n}",) for n in (1, 4, 2, 5, 6)]


def test_at_most_concurrency_sessions_in_flight_and_other_threads_run(responder, open_session):
    lock = threading.Lock()
    counts = {"now": 0, "most": 0}

    def handler(request):
        with lock:
            counts["now"] += 1
            counts["most"] = max(counts["most"], counts["now"])
        time.sleep(0.05)
        with lock:
            counts["now"] -= 1
        return VIEW(request)

    sessions = [
        open_session(DestHost=responder(handler).peer, Timeout=2_000_000, Retries=0)
        for _ in range(6)
    ]
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        before = len(ticks)
        requests = [(s, "get", kestrum.VarList("sysName.0")) for s in sessions for _ in range(2)]
        results = kestrum.gather(requests, concurrency=2)
        during = len(ticks) - before
    finally:
        done.set()
        thread.join()
    assert results == [("value 5",)] * 12
    assert counts["most"] == 2
    assert during > 5  # the interpreter lock was free while the driver waited


def test_a_silent_agent_times_out_while_the_others_answer(agents, responder, open_session):
    silent = responder(lambda request: None)

    def sessions():
        return [
            open_session(DestHost=silent.peer, Timeout=200_000, Retries=1),
            open_kind("v2c", agents[0]),
            open_kind("v3", agents[2]),
        ]

    def requests(opened):
        return [(s, "get", kestrum.VarList("sysDescr.0", "sysName.0")) for s in opened]

    single = sessions()
    expected = [s.get(vl) for s, _, vl in requests(single)]
    gathered = sessions()
    assert kestrum.gather(requests(gathered)) == expected
    assert expected == [(None, None), ("gather agent", "fleetbox"), ("gather agent", "fleetbox")]
    for s1, s2 in zip(single, gathered):
        assert (s2.ErrorStr, s2.ErrorNum, s2.ErrorInd) == (s1.ErrorStr, s1.ErrorNum, s1.ErrorInd)
    assert (gathered[0].ErrorNum, gathered[0].ErrorInd) == (0, -11)
    assert len(silent.requests) == 4  # two tries each way
    for s in single[1:] + gathered[1:]:
        s.close()


def test_a_closed_handle_in_the_engine_is_reported_as_the_single_call_reports_it(
    open_session, responder
):
    # The package refuses closed sessions; a handle the engine no longer
    # knows still gets the single call's error.
    running = responder(VIEW)
    one, two = (open_session(DestHost=running.peer, Timeout=500_000, Retries=0) for _ in range(2))
    for s in (one, two):
        kestrum.client_intf.delete_session(s)
    expected = one.get(kestrum.VarList("sysName.0"))
    assert kestrum.gather([(two, "get", kestrum.VarList("sysName.0"))]) == [expected]
    assert (two.ErrorStr, two.ErrorNum, two.ErrorInd) == (one.ErrorStr, one.ErrorNum, one.ErrorInd)


def test_bad_arguments_are_refused_before_anything_is_sent(responder, open_session):
    running = responder(VIEW)
    session = open_session(DestHost=running.peer, Timeout=500_000, Retries=0)
    closed = open_session(DestHost=running.peer)
    closed.close()
    good = (session, "get", kestrum.VarList("sysName.0"))
    cases = [
        ([good, ["not", "a", "tuple"]], TypeError, "must be a tuple"),
        ([good, (session, "get")], TypeError, "must be a tuple"),
        ([good, ("nobody", "get", "sysName.0")], TypeError, "is not a kestrum.Session"),
        ([good, (session, "fetch", "sysName.0")], ValueError, "unknown operation 'fetch'"),
        (
            [good, (session, "bulkwalk", "system", {"maxrepetitions": 0})],
            ValueError,
            "maxrepetitions must lie between 1",
        ),
        (
            [good, (session, "walk", "system", {"maxrepetitions": 5})],
            ValueError,
            "walk takes no options",
        ),
        ([good, (closed, "get", "sysName.0")], kestrum.SessionError, "closed session"),
        ([good, (session, "getbulk", "ifDescr")], ValueError, "needs the option nonrepeaters"),
        (
            [good, (session, "getbulk", "ifDescr", {"nonrepeaters": 0, "maxrepetitions": -1})],
            ValueError,
            "maxrepetitions must lie between",
        ),
        (
            [good, (session, "get", "sysName.0", {"maxrepetitions": 3})],
            ValueError,
            "get takes no options",
        ),
        ([good, (session, "get", "sysName.0", [1])], TypeError, "must be a mapping"),
        (
            [good, (session, "set", [kestrum.Varbind("sysName", "0", 5)])],
            ValueError,
            "must be str or bytes",
        ),
        ([good, (session, "get", [kestrum.Varbind("sys\0Name", "0")])], ValueError, "NUL"),
        ([good, (session, "get", 42)], TypeError, "a request takes a VarList"),
        ("sysName.0", TypeError, "list of requests"),
    ]
    for requests, error, words in cases:
        with pytest.raises(error, match=words):
            kestrum.gather(requests)
    for concurrency in (0, -1, "2", 2.5):
        with pytest.raises(ValueError, match="concurrency"):
            kestrum.gather([good], concurrency=concurrency)
    assert running.requests == []
    assert kestrum.gather([]) == []


def test_a_session_another_thread_uses_is_waited_for(responder, open_session):
    running = responder(VIEW)
    session = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=0)
    stop = threading.Event()
    seen = []

    def other():
        while not stop.is_set():
            seen.append(session.get(kestrum.VarList("sysDescr.0")))

    thread = threading.Thread(target=other)
    thread.start()
    try:
        results = kestrum.gather([(session, "get", kestrum.VarList("sysName.0"))] * 50)
    finally:
        stop.set()
        thread.join()
    assert results == [("value 5",)] * 50
    assert seen and set(seen) == {("value 1",)}

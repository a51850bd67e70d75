"""Bulk walks: GETBULK subtree walks of one or more roots in the package."""

from __future__ import annotations

import threading
import time

import kestrum
import pytest
from scripted_responder import (
    GETBULK,
    GETNEXT,
    MibView,
    counter64,
    integer,
    ip_address,
    octets,
    parse_oid,
    raw,
)

A = "1.3.6.1.4.1.99998.1"  # outside every MIB: names stay numeric
B = "1.3.6.1.4.1.99998.2"
C = "1.3.6.1.4.1.99998.3"


def objects(root, count, prefix):
    return {f"{root}.{i}": octets(f"{prefix}{i}") for i in range(1, count + 1)}


def test_bulkwalk_of_table_columns(agent_session):
    varlist = kestrum.VarList("ifDescr", "ifAdminStatus")
    agent_session.UseEnums = 1
    values = agent_session.bulkwalk(varlist, maxrepetitions=5)
    assert values == ("eth0", "up", "eth1", "down")
    assert [vb.name for vb in varlist] == [
        "ifDescr.1",
        "ifAdminStatus.1",
        "ifDescr.2",
        "ifAdminStatus.2",
    ]
    assert [vb.type for vb in varlist] == ["OCTETSTR", "INTEGER"] * 2


@pytest.mark.parametrize(
    "options, first_name",
    [
        ({}, "sysDescr.0"),
        ({"UseNumeric": 1}, ".1.3.6.1.2.1.1.1.0"),
        ({"UseLongNames": 1}, ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0"),
    ],
)
def test_bulkwalk_matches_walk_in_every_naming(agent_session, options, first_name):
    for name, value in options.items():
        setattr(agent_session, name, value)
    walked = kestrum.VarList("system", "ipAdEntIfIndex")
    bulked = kestrum.VarList("system", "ipAdEntIfIndex")
    assert agent_session.bulkwalk(bulked, 3) == agent_session.walk(walked)
    assert [(vb.tag, vb.iid, vb.type) for vb in bulked] == [
        (vb.tag, vb.iid, vb.type) for vb in walked
    ]
    assert bulked[0].name == first_name
    # The session's own options are as they were.
    assert agent_session.UseLongNames == options.get("UseLongNames", 0)


def test_bulkwalk_object_id_values_in_short_form(agent_session):
    agent_session.UseSprintValue = 1
    varlist = kestrum.VarList("sysObjectID")
    assert agent_session.bulkwalk(varlist) == agent_session.walk(kestrum.VarList("sysObjectID"))


def test_each_root_finishes_on_its_own_and_nothing_comes_twice(responder_session):
    view = MibView({**objects(A, 2, "a"), **objects(B, 5, "b"), f"{C}.1": octets("after")})
    session, running = responder_session(view)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""), kestrum.Varbind(f".{B}", ""))
    values = session.bulkwalk(varlist, maxrepetitions=2)
    assert sorted(values) == ["a1", "a2", "b1", "b2", "b3", "b4", "b5"]
    assert values.index("a1") < values.index("a2") and values.index("b4") < values.index("b5")
    assert [vb.val for vb in varlist] == list(values)
    bulk = [r for r in running.requests if r.pdu_type == GETBULK]
    # Once A has left its subtree, only B is asked for.
    assert len(bulk[0].oids) == 2 and len(bulk[-1].oids) == 1
    assert bulk[-1].oids[0][:-1] == parse_oid(B)


def test_agent_that_repeats_itself_ends_the_root(responder_session):
    def handler(request):
        if request.pdu_type != GETBULK:
            return MibView(objects(A, 1, "a"))(request)
        # Always the same answer, whatever is asked.
        return request.reply([(parse_oid(f"{A}.1"), octets("a1"))] * request.error_index)

    session, running = responder_session(handler)
    assert session.bulkwalk(kestrum.VarList(kestrum.Varbind(f".{A}", "")), 4) == ("a1",)
    assert len([r for r in running.requests if r.pdu_type == GETBULK]) == 1


def test_time_out_returns_nothing_and_says_so(responder_session):
    session, _ = responder_session(lambda request: None)
    varlist = kestrum.VarList("sysDescr")
    assert session.bulkwalk(varlist) == ()
    assert session.ErrorInd < 0 and session.ErrorStr


def test_unknown_root(agent_session):
    assert agent_session.bulkwalk(kestrum.VarList("noSuchLabelAnywhere")) is None
    assert "noSuchLabelAnywhere" in agent_session.ErrorStr


def test_snmpv1_session_walks_with_getnext(responder_session):
    session, running = responder_session(MibView(objects(A, 3, "a")), Version=1)
    assert session.bulkwalk(kestrum.VarList(kestrum.Varbind(f".{A}", ""))) == ("a1", "a2", "a3")
    assert {r.pdu_type for r in running.requests} == {GETNEXT}


def test_snmpbulkwalk_helper(agent):
    values = kestrum.snmpbulkwalk("system", DestHost=agent.peer, Community="public")
    assert values[0] == "kestrum test agent" and len(values) == 7
    with pytest.raises(ValueError, match="noSuchLabelAnywhere"):
        kestrum.snmpbulkwalk("noSuchLabelAnywhere", DestHost=agent.peer)


def test_agent_that_sends_more_than_asked_for(responder_session):
    # Far more variables than max-repetitions x roots, all in the subtree and
    # in order: the walk takes what it has room for and goes on from there.
    names = [f"{A}.{i}" for i in range(1, 2001)]
    view = MibView({name: octets("x") for name in names})

    def handler(request):
        if request.pdu_type != GETBULK:
            return view(request)
        start = request.oids[0]
        following = [parse_oid(n) for n in names if parse_oid(n) > start][:1500]
        return request.reply([(oid, octets("x")) for oid in following] or [(start, octets("x"))])

    session, _ = responder_session(handler)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    values = session.bulkwalk(varlist, maxrepetitions=2)
    assert len(values) == 2000 and len(varlist) == 2000
    assert [vb.tag for vb in varlist][-1].endswith(".2000")


# ---- long walks: many exchanges, results made in batches ----


def long_view():
    """Three roots of 700, 300 and 5 objects of different types."""
    return MibView(
        {
            **objects(A, 700, "a"),
            **{f"{B}.{i}": counter64(2**40 + i) for i in range(1, 301)},
            **{f"{C}.{i}": ip_address(f"10.0.0.{i}") for i in range(1, 6)},
        }
    )


def three_roots():
    return kestrum.VarList(*(kestrum.Varbind(f".{root}", "") for root in (A, B, C)))


def test_long_bulkwalk_matches_the_getnext_walk(responder_session):
    session, _ = responder_session(long_view())
    walked, bulked = three_roots(), three_roots()
    values = session.bulkwalk(bulked, 25)
    assert values == session.walk(walked)
    assert len(values) == len(bulked) == 1005
    assert [(vb.tag, vb.iid, vb.val, vb.type) for vb in bulked] == [
        (vb.tag, vb.iid, vb.val, vb.type) for vb in walked
    ]
    assert [v for v in values if v.startswith("a")] == [f"a{i}" for i in range(1, 701)]
    assert str(2**40 + 300) in values and "10.0.0.5" in values


def test_walk_of_seventy_thousand_objects_keeps_every_value_in_order(responder_session):
    # Many times more values than the walk's first array holds: the array
    # moves out of the heap into a mapping of its own, which grows twice more.
    count = 70_000
    session, _ = responder_session(MibView(objects(A, count, "a")), Timeout=5_000_000)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    values = session.bulkwalk(varlist, 100)
    assert values == tuple(f"a{i}" for i in range(1, count + 1))
    assert len(varlist) == count and varlist[count - 1].val == f"a{count}"


def walk_with(session, method, varlist):
    return session.walk(varlist) if method == "walk" else session.bulkwalk(varlist, 25)


@pytest.mark.parametrize("method", ["walk", "bulkwalk"])
@pytest.mark.parametrize("failure", ["agent error", "time-out"])
def test_long_walk_that_fails_midway_keeps_what_it_gathered(responder_session, failure, method):
    view = MibView(objects(A, 1000, "a"))
    answered = 500 if method == "walk" else 20  # 500 objects either way

    def handler(request):
        if len(running.requests) <= answered:
            return view(request)
        return request.echo(error_status=5, error_index=1) if failure == "agent error" else None

    session, running = responder_session(handler)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    values = walk_with(session, method, varlist)
    assert values == tuple(f"a{i}" for i in range(1, 501))
    assert [vb.val for vb in varlist] == list(values)
    if failure == "agent error":
        assert session.ErrorNum == 5 and session.ErrorStr
    else:
        assert session.ErrorInd < 0 and session.ErrorStr


def rewriting(view, rewrite):
    """A handler that answers as view does, but passes the variables of each
    GETBULK answer through rewrite(number, variables) first, number counting
    the GETBULK requests from 1. Returns the handler and the GETBULK requests."""
    bulks = []

    def handler(request):
        if request.pdu_type == GETBULK:
            bulks.append(request)
            number, reply = len(bulks), request.reply
            request.reply = lambda variables, **kw: reply(rewrite(number, list(variables)), **kw)
        return view(request)

    return handler, bulks


def two_roots():
    return kestrum.VarList(kestrum.Varbind(f".{A}", ""), kestrum.Varbind(f".{B}", ""))


def test_agent_that_goes_back_in_the_middle_of_a_long_bulk_answer(responder_session):
    # Two roots, ten rows an answer. In the eighth answer the fifth row of A
    # goes back to its first object while the rows after it go on as
    # before: A ends there, B goes on to its end, and nothing of A after
    # that row is taken.
    def go_back(number, variables):
        if number == 8:
            variables[8] = (parse_oid(f"{A}.1"), octets("back"))
        return variables

    handler, bulks = rewriting(MibView({**objects(A, 1000, "a"), **objects(B, 1000, "b")}), go_back)
    session, _ = responder_session(handler)
    varlist = two_roots()
    values = session.bulkwalk(varlist, 10)
    assert [v for v in values if v.startswith("a")] == [f"a{i}" for i in range(1, 75)]
    assert [v for v in values if v.startswith("b")] == [f"b{i}" for i in range(1, 1001)]
    assert "back" not in values and [vb.val for vb in varlist] == list(values)
    # The requests after that answer no longer ask for A.
    asks_for_a = [any(oid[: len(parse_oid(A))] == parse_oid(A) for oid in r.oids) for r in bulks]
    assert asks_for_a.index(False) == 8 and not any(asks_for_a[8:])


def test_long_bulk_walk_drops_an_answer_that_cannot_be_decoded(responder_session):
    # The ninth answer has the right request id, but one of its variables is
    # an IpAddress of three bytes: it is dropped like any message that
    # cannot be read, the request is sent again after the time-out, and the
    # walk goes on from where it was, losing nothing and taking nothing twice.
    def garble(number, variables):
        if number == 9:
            variables[10] = (variables[10][0], raw(0x40, b"\x0a\x00\x01"))
        return variables

    handler, bulks = rewriting(MibView(objects(A, 1000, "a")), garble)
    session, _ = responder_session(handler, Timeout=300_000, Retries=1)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    values = session.bulkwalk(varlist, 25)
    assert values == tuple(f"a{i}" for i in range(1, 1001))
    assert [vb.val for vb in varlist] == list(values)
    assert session.ErrorStr == "" and session.ErrorNum == 0
    assert bulks[9].oids == bulks[8].oids  # the same request, sent again


@pytest.mark.parametrize("cut", [7, 1], ids=["in the middle of a row", "after one variable"])
def test_agent_that_cuts_long_bulk_answers_short(responder_session, cut):
    # Every other answer ends early: the roots the agent cut off go on from
    # where they were.
    handler, _ = rewriting(
        MibView({**objects(A, 300, "a"), **objects(B, 300, "b")}),
        lambda number, variables: variables[:cut] if number % 2 else variables,
    )
    session, _ = responder_session(handler)
    values = session.bulkwalk(two_roots(), 10)
    assert [v for v in values if v.startswith("a")] == [f"a{i}" for i in range(1, 301)]
    assert [v for v in values if v.startswith("b")] == [f"b{i}" for i in range(1, 301)]


def walked_in_full(session, method):
    varlist = three_roots()
    values = walk_with(session, method, varlist)
    return values, [(vb.tag, vb.iid, vb.val, vb.type) for vb in varlist]


# Long walks at once in threads: each session gets its own results.
@pytest.mark.parametrize("method", ["walk", "bulkwalk"])
def test_long_walks_in_threads_each_get_their_own_results(responder, open_session, method):
    running = responder(long_view())
    expected = walked_in_full(open_session(DestHost=running.peer, Timeout=2_000_000), "walk")
    assert len(expected[0]) == 1005
    results = {}

    def walk(n):
        session = open_session(DestHost=running.peer, Timeout=2_000_000, Retries=2)
        results[n] = [walked_in_full(session, method) for _ in range(3)]

    threads = [threading.Thread(target=walk, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {n: [expected] * 3 for n in range(4)}


@pytest.mark.parametrize("method", ["walk", "bulkwalk"])
def test_error_while_making_the_results_of_a_long_walk_ends_it(
    responder_session, monkeypatch, method
):
    made = 0

    class Failing(kestrum.Varbind):
        __slots__ = ()

        def __init__(self) -> None:
            nonlocal made
            made += 1
            if made == 300:
                raise RuntimeError("no more Varbinds")
            super().__init__()

    session, _ = responder_session(MibView(objects(A, 1000, "a")))
    # The module takes the package's Varbind class as its own at its first
    # results: a later replacement is a class of the user's, made by calling it.
    assert session.get(kestrum.VarList(kestrum.Varbind(f".{A}.1", ""))) == ("a1",)
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    monkeypatch.setattr(kestrum, "Varbind", Failing)
    with pytest.raises(RuntimeError, match="no more Varbinds"):
        walk_with(session, method, varlist)
    # What was made before stays in the list.
    assert [vb.val for vb in varlist] == [f"a{i}" for i in range(1, 300)]


def test_long_walks_of_a_table_name_every_row_right(responder_session):
    # More rows than the walk keeps iids for: rows that share a place in
    # its cache replace each other there, and every name must still be right.
    rows = 6000
    descr, kind = "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"
    view = MibView(
        {
            **{f"{descr}.{i}": octets(f"port{i}") for i in range(1, rows + 1)},
            **{f"{kind}.{i}": integer(6) for i in range(1, rows + 1)},
        }
    )
    session, _ = responder_session(view, Timeout=2_000_000)
    expected = [("ifDescr", str(i), f"port{i}") for i in range(1, rows + 1)]
    for walk in (lambda vl: session.bulkwalk(vl, 25), session.walk):
        columns = kestrum.VarList("ifDescr")
        walk(columns)
        assert [(vb.tag, vb.iid, vb.val) for vb in columns] == expected
        both = kestrum.VarList("ifDescr", "ifType")
        walk(both)
        assert [(vb.tag, vb.iid) for vb in both] == [
            (tag, str(i)) for i in range(1, rows + 1) for tag in ("ifDescr", "ifType")
        ]
        # The two Varbinds of a row share its iid.
        assert all(both[k].iid is both[k + 1].iid for k in range(0, len(both), 2))


@pytest.mark.parametrize("method", ["walk", "bulkwalk"])
@pytest.mark.parametrize("options", [{}, {"UseLongNames": 1}, {"UseNumeric": 1}])
def test_walked_names_are_those_a_get_gives(responder_session, options, method):
    # A walk makes the name of the next row of a column from the last one;
    # each must be the name a GET of the same object gets, also where the
    # last sub-identifier names another node (sysDescr, sysObjectID), where
    # the tree has a gap (mib-2.9 then transmission), across columns with the
    # same iids, and in a subtree no MIB knows.
    oids = [
        "1.3.6.1.2.1.1.1",
        "1.3.6.1.2.1.1.2",
        "1.3.6.1.2.1.1.3.0",
        *(f"1.3.6.1.2.1.2.2.1.{column}.{row}" for column in (2, 3) for row in (1, 2, 10)),
        "1.3.6.1.2.1.9",
        "1.3.6.1.2.1.10",
        "1.3.6.1.2.1.10.7",
        *(f"{A}.{column}.{row}" for column in (1, 2) for row in (1, 2, 10)),
    ]
    session, _ = responder_session(MibView({oid: integer(1) for oid in oids}), **options)
    walked = []
    for root in ("1.3.6.1.2.1", A):
        varlist = kestrum.VarList(kestrum.Varbind("." + root))
        session.walk(varlist) if method == "walk" else session.bulkwalk(varlist, 25)
        walked += list(varlist)
    assert len(walked) == len(oids)
    for varbind, oid in zip(walked, oids):
        alone = kestrum.VarList(kestrum.Varbind("." + oid))
        session.get(alone)
        got = alone[0]
        assert (varbind.tag, varbind.iid, varbind.type) == (got.tag, got.iid, got.type)


@pytest.mark.parametrize("method", ["walk", "bulkwalk"])
@pytest.mark.parametrize("options", [{}, {"UseLongNames": 1}, {"UseNumeric": 1}])
def test_long_walk_whose_results_are_slow_to_make(responder_session, monkeypatch, options, method):
    # The texts of a long walk's answers are made while later requests are
    # on their way, before their Varbinds (here slow to make), and must
    # come out as those of a GET, in the session's naming.
    rows = 400
    descr, kind = "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"
    view = MibView(
        {
            **{f"{descr}.{i}": octets(f"port{i}") for i in range(1, rows + 1)},
            **{f"{kind}.{i}": integer(6) for i in range(1, rows + 1)},
        }
    )
    session, _ = responder_session(view, Timeout=2_000_000, **options)
    got = kestrum.VarList()
    for i in range(1, rows + 1):
        row = kestrum.VarList(kestrum.Varbind(f".{descr}.{i}"), kestrum.Varbind(f".{kind}.{i}"))
        session.get(row)
        got.extend(row)

    class Slow(kestrum.Varbind):
        __slots__ = ()

        def __init__(self) -> None:
            time.sleep(0.0002)
            super().__init__()

    monkeypatch.setattr(kestrum, "Varbind", Slow)
    walked = kestrum.VarList("ifDescr", "ifType")
    assert walk_with(session, method, walked) == tuple(vb.val for vb in got)
    assert len(walked) == 2 * rows
    assert [(vb.tag, vb.iid, vb.val, vb.type) for vb in walked] == [
        (vb.tag, vb.iid, vb.val, vb.type) for vb in got
    ]

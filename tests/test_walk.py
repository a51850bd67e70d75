"""WALK: subtrees of one or more roots, each finishing on its own."""

from __future__ import annotations

import kestrum
import pytest
from kestrum import client_intf
from scripted_responder import GETNEXT, MibView, end_of_mib_view, octets, parse_oid, raw

A = "1.3.6.1.4.1.99998.1"  # outside every MIB: names stay numeric in the tags
B = "1.3.6.1.4.1.99998.2"
C = "1.3.6.1.4.1.99998.3"


def objects(root, count, prefix):
    return {f"{root}.{i}": octets(f"{prefix}{i}") for i in range(1, count + 1)}


def two_roots_view():
    return MibView({**objects(A, 2, "a"), **objects(B, 5, "b"), f"{C}.1": octets("after")})


def roots(*names):
    return kestrum.VarList(*(kestrum.Varbind(f".{n}", "") for n in names))


# ---- against snmpsim ----


def test_walk_of_the_system_group(agent_session):
    varlist = kestrum.VarList("system")
    values = agent_session.walk(varlist)
    assert values[0] == "kestrum test agent" and len(values) == 7
    assert [vb.tag for vb in varlist][:3] == ["sysDescr", "sysObjectID", "sysUpTime"]
    assert [vb.val for vb in varlist] == list(values)
    assert (agent_session.ErrorStr, agent_session.ErrorNum, agent_session.ErrorInd) == ("", 0, 0)


def test_walk_of_table_columns_together(agent_session):
    varlist = kestrum.VarList("ifDescr", "ifAdminStatus")
    agent_session.UseEnums = 1
    assert agent_session.walk(varlist) == ("eth0", "up", "eth1", "down")
    assert [vb.name for vb in varlist] == [
        "ifDescr.1",
        "ifAdminStatus.1",
        "ifDescr.2",
        "ifAdminStatus.2",
    ]


def test_walk_names_numeric_and_full(agent_session):
    agent_session.UseNumeric = 1
    varlist = kestrum.VarList("ipAdEntIfIndex")
    assert agent_session.walk(varlist) == ("1",)
    assert (varlist[0].tag, varlist[0].iid) == (".1.3.6.1.2.1.4.20.1.2.10.0.0", "1")
    agent_session.UseNumeric, agent_session.UseLongNames = 0, 1
    varlist = kestrum.VarList("ipAdEntIfIndex")
    agent_session.walk(varlist)
    assert varlist[0].tag.startswith(".iso.org.dod.internet.mgmt.mib-2.ip.")
    # The process-wide format is restored once the walk is over.
    agent_session.UseLongNames = 0
    other = kestrum.VarList("sysName.0")
    agent_session.get(other)
    assert other[0].tag == "sysName"


# ---- cycles, against a scripted agent ----


def test_one_root_takes_one_exchange_per_instance_and_one_more(responder_session):
    session, running = responder_session(MibView({**objects(A, 3, "a"), f"{B}.1": octets("b")}))
    varlist = roots(A)
    old = varlist[0]
    assert session.walk(varlist) == ("a1", "a2", "a3")
    assert len(running.requests) == 4
    assert all(r.pdu_type == GETNEXT for r in running.requests)
    assert [vb.iid for vb in varlist] == ["", "", ""] and old not in varlist.varbinds
    assert [vb.val for vb in varlist] == ["a1", "a2", "a3"]


def test_each_root_finishes_on_its_own(responder_session):
    session, running = responder_session(two_roots_view())
    varlist = roots(A, B)
    assert session.walk(varlist) == ("a1", "b1", "a2", "b2", "b3", "b4", "b5")
    assert [len(r.oids) for r in running.requests] == [2, 2, 2, 1, 1, 1]
    assert running.requests[3].oids == [parse_oid(f"{B}.3")]
    assert len(varlist) == 7


@pytest.mark.parametrize("version", [1, 2])
def test_root_with_nothing_below_it(responder_session, version):
    session, _ = responder_session(MibView(objects(B, 1, "b")), Version=version)
    varlist = roots(A) if version == 2 else roots(C)
    assert session.walk(varlist) == ()
    assert len(varlist) == 0


def test_end_of_mib_view_finishes_the_root(responder_session):
    session, _ = responder_session(MibView(objects(A, 2, "a")))
    assert session.walk(roots(A)) == ("a1", "a2")
    assert session.ErrorStr == ""


def test_snmpv1_end_of_mib_keeps_the_results_and_reports(responder_session):
    session, _ = responder_session(MibView(objects(A, 2, "a")), Version=1)
    assert session.walk(roots(A)) == ("a1", "a2")
    assert (session.ErrorNum, session.ErrorInd) == (2, 1)
    assert session.ErrorStr.startswith("(noSuchName)")


@pytest.mark.parametrize("step_back", [0, 1])
def test_agent_that_repeats_or_goes_backwards(responder_session, step_back):
    def handler(request):
        oid = request.oids[0]
        if oid == parse_oid(f"{A}.2"):
            oid = parse_oid(f"{A}.{2 - step_back}")  # the same name again, or the one before
        else:
            oid = oid + (1,) if len(oid) == len(parse_oid(A)) else oid[:-1] + (oid[-1] + 1,)
        return request.reply([(oid, octets("x"))])

    session, running = responder_session(handler)
    assert session.walk(roots(A)) == ("x", "x")
    assert len(running.requests) == 3


def test_time_out_in_the_first_cycle(responder_session):
    session, _ = responder_session(lambda r: None)
    varlist = roots(A)
    assert session.walk(varlist) == ()
    assert len(varlist) == 0
    assert session.ErrorStr == "timeout"


def test_agent_error_ends_the_walk_for_all_roots(responder_session):
    view = two_roots_view()

    def handler(request):
        if len(request.oids) == 2 and request.oids[0] == parse_oid(f"{A}.1"):
            return request.echo(error_status=5, error_index=2)
        return view(request)

    session, _ = responder_session(handler)
    assert session.walk(roots(A, B)) == ("a1", "b1")
    assert (session.ErrorNum, session.ErrorInd) == (5, 2)


def test_bad_varbind_in_the_middle(capfd, responder_session):
    view = MibView({f"{A}.1": octets("a1"), f"{A}.2": raw(0x45, b""), f"{A}.3": octets("a3")})
    session, _ = responder_session(view)
    varlist = roots(B, A)  # B has nothing; A is root 1
    assert session.walk(varlist) == ("a1", None, "a3")
    assert [vb.val for vb in varlist] == ["a1", "a3"]  # no Varbind for the bad one
    assert "kestrum_walk: bad varbind (1)\n" in capfd.readouterr().out


def test_bad_varbind_message_is_printed_when_not_verbose(capfd, responder_session):
    session, _ = responder_session(MibView({f"{A}.1": raw(0x45, b"")}))
    assert session.walk(roots(A)) == (None,)
    assert capfd.readouterr().out == "kestrum_walk: bad varbind (0)\n"


def test_fewer_variables_than_roots(responder_session):
    view = two_roots_view()

    def handler(request):
        answer = view(request)
        if len(request.oids) == 2:  # answers the first root only
            return view(type(request)(**{**request.__dict__, "varbinds": request.varbinds[:1]}))
        return answer

    session, running = responder_session(handler)
    assert session.walk(roots(A, B)) == ("a1", "a2")
    assert [len(r.oids) for r in running.requests] == [2, 1, 1]


def test_resend_after_no_such_name_matches_answers_to_their_roots(responder_session):
    view = MibView({**objects(A, 1, "a"), **objects(B, 3, "b")})

    def v1_handler(request):
        # This SNMPv1 agent has nothing after A's last object but B's.
        for position, oid in enumerate(request.oids, 1):
            if oid == parse_oid(f"{A}.1"):
                return request.echo(error_status=2, error_index=position)
        return view(request)

    session, running = responder_session(v1_handler, Version=1)
    session.RetryNoSuch = 1
    varlist = roots(A, B)
    assert session.walk(varlist) == ("a1", "b1", "b2", "b3")
    assert [vb.tag.endswith(p) for vb, p in zip(varlist, ("1.1", "2.1", "2.2", "2.3"))] == [
        True
    ] * 4


def test_unknown_root(capfd, responder_session, verbose):
    session, running = responder_session(two_roots_view())
    varlist = kestrum.VarList("sysDescr", "kestrumNoSuchObject")
    kept = list(varlist)
    assert session.walk(varlist) is None
    assert capfd.readouterr().out == "error: walk: unknown object ID (kestrumNoSuchObject)"
    assert list(varlist) == kept
    assert running.requests == []


class Tagless:
    iid = ""


class Holder:
    def __init__(self, *items):
        self.items = list(items)
        self.varbinds = ["old"]

    def __iter__(self):
        return iter(self.items)


def test_root_without_tag(capfd, responder_session, verbose):
    session, _ = responder_session(two_roots_view())
    holder = Holder(Tagless())
    assert client_intf.walk(session, holder) is None
    assert capfd.readouterr().out == "error: walk: unknown object ID (<null>)"
    assert holder.varbinds == ["old"]


def test_variable_list_without_varbinds_attribute(responder_session):
    session, _ = responder_session(two_roots_view())
    with pytest.raises(AttributeError):
        client_intf.walk(session, [kestrum.Varbind(f".{A}", "")])


def test_empty_list_still_exchanges_once(responder_session):
    session, running = responder_session(two_roots_view())
    holder = Holder()
    assert client_intf.walk(session, holder) == ()
    assert holder.varbinds == []
    assert len(running.requests) == 1 and running.requests[0].oids == []


def test_session_without_use_numeric_walks_in_numbers(responder_session):
    session, _ = responder_session(MibView(objects(A, 1, "a")))

    class Bare:
        sess_ptr = session.sess_ptr
        ErrorStr = ""
        UseLongNames = UseEnums = UseSprintValue = BestGuess = RetryNoSuch = 0

    varlist = kestrum.VarList("sysName.0")
    varlist.varbinds[0] = kestrum.Varbind(f".{A}", "")
    assert client_intf.walk(Bare(), varlist) == ("a1",)
    assert (varlist[0].tag, varlist[0].iid) == (".1.3.6.1.4.1.99998.1", "1")


def test_exception_value_finishes_only_its_root(responder_session):
    view = two_roots_view()

    def handler(request):
        answer = view(request)
        if request.oids[0] == parse_oid(f"{A}.1"):
            # A's next answer is an exception; B's is real.
            return request.reply([(request.oids[0], end_of_mib_view()), (f"{B}.2", octets("b2"))])
        return answer

    session, _ = responder_session(handler)
    assert session.walk(roots(A, B)) == ("a1", "b1", "b2", "b3", "b4", "b5")

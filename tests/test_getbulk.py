"""GETBULK: one request, the variable list refilled with the answers."""

from __future__ import annotations

import kestrum
import pytest
from kestrum import client_intf
from scripted_responder import GETBULK, MibView, octets, raw

A = "1.3.6.1.4.1.99998.1"


def view(count):
    return MibView({f"{A}.{i}": octets(f"a{i}") for i in range(1, count + 1)})


def test_answers_replace_the_varbinds_in_step_with_the_values(responder_session):
    session, running = responder_session(view(12))
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    old = varlist[0]
    values = session.getbulk(0, 10, varlist)
    assert values == tuple(f"a{i}" for i in range(1, 11))
    assert len(varlist) == 10 and old not in varlist.varbinds
    assert [vb.val for vb in varlist] == list(values)
    request = running.requests[0]
    assert (request.pdu_type, request.error_status, request.error_index) == (GETBULK, 0, 10)


def test_non_repeaters_with_repeaters(agent_session):
    varlist = kestrum.VarList("sysUpTime", "ifDescr")
    assert agent_session.getbulk(1, 2, varlist) == ("360", "eth0", "eth1")
    assert [vb.name for vb in varlist] == ["sysUpTime.0", "ifDescr.1", "ifDescr.2"]


def test_numbers_travel_unchanged(responder_session):
    session, running = responder_session(view(1))
    client_intf.getbulk(session, -1, -5, kestrum.VarList(kestrum.Varbind(f".{A}", "")))
    assert (running.requests[0].error_status, running.requests[0].error_index) == (-1, -5)


def test_package_refuses_negative_numbers(agent_session):
    with pytest.raises(ValueError, match="nonrepeaters"):
        agent_session.getbulk(-1, 10, kestrum.VarList("system"))


def test_end_of_mib_view_is_a_value_here(responder_session):
    session, _ = responder_session(view(2))
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    assert session.getbulk(0, 3, varlist) == ("a1", "a2", "ENDOFMIBVIEW")
    assert varlist[2].type == "ENDOFMIBVIEW"


def test_bad_varbind_keeps_the_positions(responder_session):
    session, _ = responder_session(
        MibView({f"{A}.1": octets("a1"), f"{A}.2": raw(0x45, b""), f"{A}.3": octets("a3")})
    )
    varlist = kestrum.VarList(kestrum.Varbind(f".{A}", ""))
    assert session.getbulk(0, 3, varlist) == ("a1", None, "a3")
    assert varlist[1] is None and varlist[2].val == "a3"


def test_time_out_keeps_the_old_varbinds(responder_session):
    session, _ = responder_session(lambda r: None)
    varlist = kestrum.VarList("sysDescr")
    old = varlist[0]
    assert session.getbulk(0, 5, varlist) == ()
    assert varlist.varbinds == [old]
    assert session.ErrorStr == "timeout"


class Tagless:
    iid = ""


class Holder:
    def __init__(self, *items):
        self.varbinds = list(items)


def test_item_without_tag(capfd, responder_session, verbose):
    session, running = responder_session(view(1))
    holder = Holder(Tagless())
    assert client_intf.getbulk(session, 0, 5, holder) is None
    assert capfd.readouterr().out == "error: get: unknown object ID (<null>)"
    assert len(holder.varbinds) == 1 and running.requests == []


def test_list_without_varbinds_attribute(capfd, responder_session, verbose):
    session, running = responder_session(view(1))
    with pytest.raises(AttributeError):
        client_intf.getbulk(session, 0, 5, [kestrum.Varbind("sysDescr")])
    assert capfd.readouterr().out == "error: getbulk response processing: unknown python error"
    assert running.requests == []


def test_varbinds_that_are_not_a_list(capfd, responder_session, verbose):
    session, running = responder_session(view(3))
    holder = Holder()
    holder.varbinds = (kestrum.Varbind(f".{A}", ""),)
    with pytest.raises(TypeError):
        client_intf.getbulk(session, 0, 2, holder)
    assert "error: bulk: deleting old varbinds failed\n" in capfd.readouterr().out
    assert len(running.requests) == 1

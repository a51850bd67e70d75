"""GET and GETNEXT, and the exchange under them: write-back by position, the
error triple, resends after noSuchName, and what agents get wrong."""

from __future__ import annotations

import threading
import time

import kestrum
import kestrum.mib
import pytest
from agent_data import IF_ENTRY, KT, SYSTEM
from conftest import IETF_MIBS, TEST_MIBS
from kestrum import client_intf
from scripted_responder import (
    GET,
    GETNEXT,
    integer,
    no_such_object,
    octets,
    opaque_double,
    opaque_float,
    parse_oid,
    raw,
)

SYS_DESCR, SYS_CONTACT, SYS_NAME = (parse_oid(f"{SYSTEM}.{n}.0") for n in (1, 4, 5))
THREE = ("sysDescr.0", "sysContact.0", "sysName.0")
VALUES = {SYS_DESCR: "descr", SYS_CONTACT: "contact", SYS_NAME: "name"}


def answer_by_name(request):
    return request.reply([(oid, octets(VALUES.get(oid, "?"))) for oid in request.oids])


def untouched(vb, tag, iid):
    return (vb.tag, vb.iid, vb.val, vb.type) == (tag, iid, None, None)


# ---- against snmpsim ----


def test_get_returns_values_and_fills_the_varbinds(agent_session):
    varlist = kestrum.VarList("sysDescr.0", "ifDescr.2", "ipAdEntIfIndex.10.0.0.1")
    assert agent_session.get(varlist) == ("kestrum test agent", "eth1", "1")
    described = [(vb.tag, vb.iid, vb.type, vb.val) for vb in varlist]
    assert described == [
        ("sysDescr", "0", "OCTETSTR", "kestrum test agent"),
        ("ifDescr", "2", "OCTETSTR", "eth1"),
        ("ipAdEntIfIndex", "10.0.0.1", "INTEGER", "1"),
    ]
    assert (agent_session.ErrorStr, agent_session.ErrorNum, agent_session.ErrorInd) == ("", 0, 0)


def test_success_clears_an_earlier_failure(agent_session):
    agent_session.ErrorStr, agent_session.ErrorNum, agent_session.ErrorInd = "old", 5, 3
    agent_session.get(kestrum.VarList("sysName.0"))
    assert (agent_session.ErrorStr, agent_session.ErrorNum, agent_session.ErrorInd) == ("", 0, 0)


def test_getnext_moves_every_varbind_to_its_successor(agent_session):
    varlist = kestrum.VarList("sysDescr.0", "ifDescr", f".{IF_ENTRY}.2.1")
    assert agent_session.getnext(varlist) == (".1.3.6.1.4.1.99999.1", "eth0", "eth1")
    assert [(vb.tag, vb.iid) for vb in varlist] == [
        ("sysObjectID", "0"),
        ("ifDescr", "1"),
        ("ifDescr", "2"),
    ]


def test_missing_instance_is_none_and_named_in_the_varbind(agent_session):
    varlist = kestrum.VarList("sysDescr.0", "sysDescr.1", "sysName.0")
    assert agent_session.get(varlist) == ("kestrum test agent", None, "testbox")
    assert varlist[1].type in ("NOSUCHINSTANCE", "NOSUCHOBJECT")
    assert varlist[1].val == varlist[1].type


@pytest.mark.parametrize(
    ("options", "tag"),
    [
        ({"UseNumeric": 1}, ".1.3.6.1.2.1.1.1"),
        ({"UseLongNames": 1}, ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr"),
        ({"UseLongNames": 1, "UseNumeric": 1}, ".1.3.6.1.2.1.1.1"),
    ],
)
def test_name_formats_last_for_one_request(agent_session, options, tag):
    for name, value in options.items():
        setattr(agent_session, name, value)
    varlist = kestrum.VarList("sysDescr.0")
    agent_session.get(varlist)
    assert (varlist[0].tag, varlist[0].iid) == (tag, "0")
    # The process-wide format is back: a session without options prints short names.
    for name in options:
        setattr(agent_session, name, 0)
    agent_session.get(varlist)
    assert (varlist[0].tag, varlist[0].iid) == ("sysDescr", "0")


def test_empty_list_sends_a_request_without_variables(responder_session):
    session, running = responder_session(answer_by_name)
    assert session.get(kestrum.VarList()) == ()
    assert running.requests[0].pdu_type == GET and running.requests[0].varbinds == []


def test_unknown_object_sends_nothing(capfd, responder_session, verbose):
    session, running = responder_session(answer_by_name)
    varlist = kestrum.VarList("sysDescr.0", "kestrumNoSuchObject.0")
    assert session.get(varlist) is None
    assert running.requests == []
    assert capfd.readouterr().out == "error: get: unknown object ID (kestrumNoSuchObject)"
    assert untouched(varlist[0], "sysDescr", "0")


def test_package_names_the_unknown_object(capfd, responder_session):
    session, running = responder_session(answer_by_name)
    assert session.get(kestrum.VarList("sysDescr.0", "kestrumNoSuchObject.0")) is None
    # It says what was loaded from where, so that one knows what to set.
    loaded = kestrum.mib.report()
    assert session.ErrorStr == (
        f"get: unknown object: kestrumNoSuchObject.0 ({len(loaded.loaded)} MIB modules are"
        f" loaded, from {IETF_MIBS}:{TEST_MIBS}; set MIBDIRS and MIBS to load the module that"
        " defines it ('kestrum mib paths' lists them))"
    )
    assert running.requests == [] and capfd.readouterr().out == ""


@pytest.mark.parametrize(
    ("varbind", "part"),
    [
        (kestrum.Varbind("sysDescr\0garbage", "0"), "tag"),
        (kestrum.Varbind("sysDescr", "0\0.99"), "iid"),
    ],
)
@pytest.mark.parametrize("operation", ["get", "getnext", "getbulk", "walk", "bulkwalk", "set"])
def test_name_with_a_nul_is_refused_not_cut(responder_session, varbind, part, operation):
    # Cut at the NUL, either name would be sysDescr.0.
    session, running = responder_session(answer_by_name)
    varbind.val = "x"
    request = getattr(session, operation)
    args = (0, 5) if operation == "getbulk" else ()
    with pytest.raises(ValueError, match=f"the {part} of Varbind 1 .* holds a NUL character"):
        request(*args, kestrum.VarList(kestrum.Varbind("sysContact.0", val="y"), varbind))
    assert running.requests == []
    # The module alone refuses it as a name it cannot resolve.
    assert client_intf.get(session, [varbind]) is None
    assert running.requests == []


class Tagless:
    iid = "0"


def test_varbind_without_tag(capfd, responder_session, verbose):
    session, running = responder_session(answer_by_name)
    assert client_intf.get(session, [kestrum.Varbind("sysDescr.0"), Tagless()]) is None
    assert capfd.readouterr().out == "error: get: unknown object ID (<null>)"
    assert running.requests == []


def test_getnext_prints_the_get_wording(capfd, responder_session, verbose):
    session, _ = responder_session(answer_by_name)
    assert session.getnext(kestrum.VarList("kestrumNoSuchObject.0")) is None
    assert capfd.readouterr().out.startswith("error: get: unknown object ID (kestrumNoSuchObject)")


def test_tag_that_is_not_text_raises(responder_session, capfd, verbose):
    session, running = responder_session(answer_by_name)
    vb = kestrum.Varbind("sysDescr.0")
    vb.tag = 7
    with pytest.raises(TypeError):
        client_intf.get(session, [vb])
    assert capfd.readouterr().out == "error: get: unknown python error"
    assert running.requests == []


def test_list_that_cannot_be_iterated_raises(responder_session):
    session, running = responder_session(answer_by_name)
    with pytest.raises(TypeError):
        client_intf.get(session, 42)
    assert running.requests == []


# ---- agent errors and the error index ----


@pytest.mark.parametrize(
    ("error_index", "written"),
    [(2, [True, False, False]), (1, [False, False, False]), (0, [True, True, True])],
)
def test_agent_error_writes_back_only_before_the_variable_it_names(
    responder_session, error_index, written
):
    session, _ = responder_session(lambda r: r.echo(error_status=5, error_index=error_index))
    varlist = kestrum.VarList(*THREE)
    values = session.get(varlist)
    assert [v is not None for v in values] == written
    for vb, name, was_written in zip(varlist, THREE, written):
        tag, iid = name.split(".")
        assert untouched(vb, tag, iid) != was_written
    assert (session.ErrorNum, session.ErrorInd) == (5, error_index)
    assert session.ErrorStr.startswith("(genErr)")


def test_too_big(responder_session):
    session, _ = responder_session(lambda r: r.reply([], error_status=1, error_index=0))
    assert session.get(kestrum.VarList(*THREE)) == (None, None, None)
    assert session.ErrorStr.startswith("(tooBig)")
    assert (session.ErrorNum, session.ErrorInd) == (1, 0)


def test_fewer_variables_than_asked(responder_session):
    session, _ = responder_session(lambda r: r.reply([(r.oids[0], octets("descr"))]))
    varlist = kestrum.VarList(*THREE)
    assert session.get(varlist) == ("descr", None, None)
    assert untouched(varlist[1], "sysContact", "0") and untouched(varlist[2], "sysName", "0")


def test_more_variables_than_asked_are_ignored(responder_session):
    session, _ = responder_session(
        lambda r: r.reply([(r.oids[0], octets("descr")), (SYS_NAME, octets("extra"))])
    )
    assert session.get(kestrum.VarList("sysDescr.0")) == ("descr",)


def test_exception_value_in_the_middle(responder_session):
    def handler(request):
        return request.reply(
            [(SYS_DESCR, octets("descr")), (SYS_CONTACT, no_such_object()), (SYS_NAME, octets("n"))]
        )

    session, _ = responder_session(handler)
    varlist = kestrum.VarList(*THREE)
    assert session.get(varlist) == ("descr", None, "n")
    assert (varlist[1].tag, varlist[1].type, varlist[1].val) == (
        "sysContact",
        "NOSUCHOBJECT",
        "NOSUCHOBJECT",
    )


# ---- resends after noSuchName ----


def v1_no_such_name_for(missing):
    """An SNMPv1 agent that has everything but the object `missing`."""

    def handler(request):
        for position, oid in enumerate(request.oids, 1):
            if oid == missing:
                return request.echo(error_status=2, error_index=position)
        return answer_by_name(request)

    return handler


def test_resend_after_no_such_name_answers_each_varbind_in_its_place(responder_session):
    session, running = responder_session(v1_no_such_name_for(SYS_CONTACT), Version=1)
    session.RetryNoSuch = 1
    varlist = kestrum.VarList(*THREE)
    assert session.get(varlist) == ("descr", None, "name")
    assert untouched(varlist[1], "sysContact", "0")
    assert (varlist[2].tag, varlist[2].val) == ("sysName", "name")
    assert [r.oids for r in running.requests] == [
        [SYS_DESCR, SYS_CONTACT, SYS_NAME],
        [SYS_DESCR, SYS_NAME],
    ]
    assert (session.ErrorStr, session.ErrorNum, session.ErrorInd) == ("", 0, 0)


def test_no_such_name_without_resend(responder_session):
    session, running = responder_session(v1_no_such_name_for(SYS_CONTACT), Version=1)
    varlist = kestrum.VarList(*THREE)
    values = session.get(varlist)
    assert values[1:] == (None, None)
    assert session.ErrorStr.startswith("(noSuchName)")
    assert (session.ErrorNum, session.ErrorInd) == (2, 2)
    assert len(running.requests) == 1


def test_no_such_name_for_the_only_variable_is_not_resent(responder_session):
    session, running = responder_session(v1_no_such_name_for(SYS_CONTACT), Version=1)
    session.RetryNoSuch = 1
    assert session.get(kestrum.VarList("sysContact.0")) == (None,)
    assert (session.ErrorNum, session.ErrorInd) == (2, 1)
    assert len(running.requests) == 1


def test_error_after_a_resend_names_the_varbind_in_the_callers_list(responder_session):
    def handler(request):
        if len(request.oids) == 3:
            return request.echo(error_status=2, error_index=1)
        return request.echo(error_status=5, error_index=2)  # names sysName, now second

    session, _ = responder_session(handler, Version=1)
    session.RetryNoSuch = 1
    # sysDescr was left out; sysContact comes before the variable named.
    assert session.get(kestrum.VarList(*THREE)) == (None, "", None)
    assert (session.ErrorNum, session.ErrorInd) == (5, 3)


# ---- what the exchange copes with ----


def test_time_out_leaves_the_varbinds_and_reports(responder_session):
    session, _ = responder_session(lambda r: None)
    varlist = kestrum.VarList(*THREE)
    assert session.get(varlist) == (None, None, None)
    assert all(untouched(vb, *name.split(".")) for vb, name in zip(varlist, THREE))
    assert session.ErrorStr == "timeout"
    assert session.ErrorInd == -11 and session.ErrorNum == 0


def test_answer_with_a_wrong_request_id_is_skipped(responder_session):
    def handler(request):
        stale = request.reply([(SYS_DESCR, octets("stale"))], request_id=request.request_id + 1)
        return [stale, answer_by_name(request)]

    session, _ = responder_session(handler)
    assert session.get(kestrum.VarList("sysDescr.0")) == ("descr",)


@pytest.mark.parametrize(
    ("value", "text"), [(opaque_float(1.5), "1.500000"), (opaque_double(-2.25), "-2.250000")]
)
def test_opaque_wrapped_floats(responder_session, value, text):
    session, _ = responder_session(lambda r: r.reply([(r.oids[0], value)]))
    varlist = kestrum.VarList("ktOpaque.0")
    assert session.get(varlist) == (text,)
    assert varlist[0].type == "OPAQUE"


def test_unknown_asn1_tag(capfd, responder_session):
    unlisted = "1.3.6.1.4.1.99998.7.0"

    def handler(request):
        return request.reply([(SYS_DESCR, raw(0x45, b"\x01")), (unlisted, raw(0x45, b"\x01"))])

    session, _ = responder_session(handler)
    varlist = kestrum.VarList("sysDescr.0", f".{unlisted}")
    values = session.get(varlist)
    captured = capfd.readouterr()
    # A known object keeps its MIB type; its value cannot be shown.
    assert values[0] == "" and varlist[0].type == "OCTETSTR"
    # An object the MIB does not know has no type at all: a bad varbind.
    assert values[1] is None
    assert "kestrum_get: bad varbind (1)\n" in captured.out
    assert "translate_asn_type: unhandled asn type (69)\n" in captured.err
    assert "snprint_value: asn type not handled 69\n" in captured.err


def test_bad_varbind_message_carries_the_entry_name(capfd, responder_session):
    unlisted = "1.3.6.1.4.1.99998.7.0"
    session, _ = responder_session(lambda r: r.reply([(unlisted, raw(0x45, b""))]))
    assert session.getnext(kestrum.VarList(f".{unlisted}")) == (None,)
    assert "kestrum_getnext: bad varbind (0)\n" in capfd.readouterr().out


def test_integer_values_with_and_without_labels(responder_session):
    session, _ = responder_session(lambda r: r.reply([(oid, integer(2)) for oid in r.oids]))
    varlist = kestrum.VarList("ktEnum.0", "ktInteger32.0")
    assert session.get(varlist) == ("2", "2")
    session.UseEnums = 1
    assert session.get(varlist) == ("down", "2")
    assert [vb.type for vb in varlist] == ["INTEGER", "INTEGER32"]


def test_getnext_request_type(responder_session):
    session, running = responder_session(answer_by_name)
    session.getnext(kestrum.VarList("sysDescr.0"))
    assert running.requests[0].pdu_type == GETNEXT


def test_kt_prefix_is_the_test_mib(responder_session):
    # Guards the test data: KESTRUM-TEST-MIB is loaded where the tests expect it.
    session, running = responder_session(answer_by_name)
    session.get(kestrum.VarList("ktEnum.0"))
    assert running.requests[0].oids == [parse_oid(f"{KT}.1.0")]


def test_interpreter_lock_is_released_while_waiting(responder_session):
    session, _ = responder_session(lambda r: None, Timeout=600_000)
    done = threading.Event()

    def wait_for_time_out():
        session.get(kestrum.VarList("sysDescr.0"))
        done.set()

    worker = threading.Thread(target=wait_for_time_out)
    worker.start()
    longest_pause, last = 0.0, time.monotonic()
    while not done.is_set():
        now = time.monotonic()
        longest_pause, last = max(longest_pause, now - last), now
    worker.join()
    # Held through the wait, the lock would have stopped this loop for 0.6 s.
    assert longest_pause < 0.3
    assert session.ErrorStr == "timeout"

"""The kestrum package: Session, Varbind, VarList, the helpers, and the
checks made before anything reaches the module."""

from __future__ import annotations

import gc
import socket
from pathlib import Path

import kestrum
import pytest
from kestrum import client_intf
from scripted_responder import octets


def echo_handler(request):
    return request.reply([(oid, octets("v")) for oid in request.oids])


class Bare:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def missing_session_triple(handle):
    probe = Bare(sess_ptr=handle, ErrorStr="", UseLongNames=0, UseNumeric=0, UseEnums=0)
    probe.UseSprintValue = probe.BestGuess = probe.RetryNoSuch = 0
    client_intf.get(probe, kestrum.VarList("sysDescr.0"))
    return probe.ErrorStr, probe.ErrorNum, probe.ErrorInd


# ---- Varbind and VarList ----


@pytest.mark.parametrize(
    ("name", "tag", "iid"),
    [
        ("sysDescr.0", "sysDescr", "0"),
        ("SNMPv2-MIB::sysDescr.0", "SNMPv2-MIB::sysDescr", "0"),
        (".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.1", "0"),
        ("ipAdEntIfIndex.10.0.0.1", "ipAdEntIfIndex", "10.0.0.1"),
        ("sysDescr", "sysDescr", ""),
        (
            ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0",
            ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr",
            "0",
        ),
        ("iso.3.6.1", "iso", "3.6.1"),
    ],
)
def test_varbind_splits_a_name_given_without_iid(name, tag, iid):
    vb = kestrum.Varbind(name)
    assert (vb.tag, vb.iid, vb.val, vb.type) == (tag, iid, None, None)
    assert vb.name == name.rstrip(".") if iid else vb.name == tag


def test_varbind_keeps_an_iid_given():
    vb = kestrum.Varbind("sysDescr.0", "", "x", "OCTETSTR")
    assert (vb.tag, vb.iid, vb.val, vb.type) == ("sysDescr.0", "", "x", "OCTETSTR")
    assert kestrum.Varbind() == kestrum.Varbind(None, None, None, None)


def test_varbind_has_no_instance_dict():
    with pytest.raises(AttributeError):
        kestrum.Varbind().colour = "red"


def test_varlist_is_list_like_and_takes_names():
    varlist = kestrum.VarList("sysDescr.0", kestrum.Varbind("sysName", "0"))
    varlist.append("sysContact.0")
    assert len(varlist) == 3
    assert [vb.tag for vb in varlist] == ["sysDescr", "sysName", "sysContact"]
    assert varlist[1].tag == "sysName" and varlist[-1].iid == "0"
    assert varlist.varbinds is not None and varlist.varbinds[0] is varlist[0]
    with pytest.raises(TypeError):
        kestrum.VarList(42)


# ---- Session arguments ----


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"Version": 4}, "unknown SNMP version"),
        ({"Version": "2x"}, "unknown SNMP version"),
        ({"Version": True}, "unknown SNMP version"),
        ({"Version": 3, "SecName": "u", "SecLevel": "authOnly"}, "unknown security level"),
        ({"Version": 3, "SecName": "u", "SecLevel": 4}, "unknown security level"),
        ({"Version": 3}, "security name"),
        ({"RemotePort": 70000}, "RemotePort"),
        ({"LocalPort": -1}, "LocalPort"),
        ({"Timeout": "1s"}, "Timeout"),
        ({"Retries": 2**31}, "Retries"),
        ({"Community": None}, "Community"),
        ({"Community": "a\0b"}, "NUL"),
        ({"Version": 3, "SecName": "u", "SecEngineId": "xyz"}, "hexadecimal"),
        ({"DestHost": "tls:127.0.0.1", "Version": 2}, "needs Version 3"),
    ],
)
def test_bad_arguments_raise_value_error_before_the_module(monkeypatch, options, message):
    calls = []
    for name in ("session", "session_v3", "session_tunneled"):
        monkeypatch.setattr(client_intf, name, lambda *a, _n=name: calls.append(_n) or 1)
    with pytest.raises(ValueError, match=message):
        kestrum.Session(**options)
    assert calls == []


def capture_module_calls(monkeypatch):
    calls = []

    def recorder(name):
        def call(*arguments):
            calls.append((name, arguments))
            return 0

        return call

    for name in ("session", "session_v3", "session_tunneled"):
        monkeypatch.setattr(client_intf, name, recorder(name))
    return calls


def test_session_call_and_arguments_follow_from_the_keywords(monkeypatch):
    calls = capture_module_calls(monkeypatch)
    for options in (
        {"Version": 1, "Community": "private", "RemotePort": 1161, "LocalPort": 5000},
        {"Version": "2c", "DestHost": "udp6:[::1]", "RemotePort": 1161},
        {"Version": 3, "SecName": "alice", "SecLevel": "authPriv", "AuthProto": "SHA"},
        {"Version": 3, "DestHost": "tls:localhost:10161", "TheirHostname": "agent"},
        {"Version": 2, "DestHost": "127.0.0.1:2161", "RemotePort": 1161},
    ):
        with pytest.raises(kestrum.SessionError):
            kestrum.Session(**options)
    assert calls[0] == ("session", (1, "private", "localhost:1161", 5000, 3, 1_000_000))
    assert calls[1] == ("session", (2, "public", "udp6:[::1]:1161", 0, 3, 1_000_000))
    name, arguments = calls[2]
    assert name == "session_v3"
    assert arguments == (
        3, "localhost", 0, 3, 1_000_000, "alice", 3, "", "", "", "SHA", "", "DEFAULT", "", 0, 0
    )  # fmt: skip
    name, arguments = calls[3]
    assert name == "session_tunneled"
    assert arguments[1] == "tls:localhost:10161" and arguments[11] == "agent"
    assert calls[4][1][2] == "127.0.0.1:2161"  # a port in DestHost wins


def test_host_that_does_not_resolve_raises_session_error_naming_it(monkeypatch):
    calls = capture_module_calls(monkeypatch)
    with pytest.raises(
        kestrum.SessionError, match="kestrum-no-such-host.invalid.*does not resolve"
    ):
        kestrum.Session(DestHost="kestrum-no-such-host.invalid:161")
    assert calls == []


@pytest.mark.parametrize(
    ("peer", "asks_resolver", "refused"),
    [
        ("udp:127.0.0.1:161", False, False),
        ("udp:[::1]:161", False, False),
        ("::1", False, False),
        ("127.1:161", True, False),  # a short form only the resolver reads
        ("udp6:127.0.0.1:161", True, True),  # an IPv4 address is no IPv6 host
        ("fe80::1%kestrum-no-such-if", True, True),  # a zone names an interface
    ],
)
def test_address_literals_skip_the_resolver_only_where_they_fit(
    monkeypatch, peer, asks_resolver, refused
):
    capture_module_calls(monkeypatch)
    asked = []
    real = socket.getaddrinfo

    def getaddrinfo(*arguments):
        asked.append(arguments[0])
        return real(*arguments)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    with pytest.raises(kestrum.SessionError, match="does not resolve" if refused else "cannot"):
        kestrum.Session(DestHost=peer)
    assert bool(asked) == asks_resolver


def test_refused_open_names_the_peer_and_the_likely_cause():
    with pytest.raises(kestrum.SessionError, match=r"'udp:127\.0\.0\.1:9'.*shorter than 8"):
        kestrum.Session(
            Version=3, DestHost="udp:127.0.0.1:9", SecName="u", SecLevel=2, AuthPass="short"
        )


# ---- Session life cycle ----


def test_close_calls_delete_session_once(monkeypatch, responder):
    running = responder(echo_handler)
    session = kestrum.Session(DestHost=running.peer)
    handle = session.sess_ptr
    deleted = []
    real_delete = client_intf.delete_session
    monkeypatch.setattr(
        client_intf, "delete_session", lambda s: deleted.append(s.sess_ptr) or real_delete(s)
    )
    session.close()
    session.close()
    assert deleted == [handle]
    assert session.sess_ptr == 0 and session.closed
    assert missing_session_triple(handle)[1:] == (0, -4)


def test_request_on_a_closed_session_raises_instead_of_reaching_the_module(responder):
    running = responder(echo_handler)
    with kestrum.Session(DestHost=running.peer) as session:
        assert session.get("sysDescr.0") == ("v",)
    with pytest.raises(kestrum.SessionError, match="closed"):
        session.get("sysDescr.0")
    assert len(running.requests) == 1


def test_collected_session_is_closed(responder):
    running = responder(echo_handler)
    session = kestrum.Session(DestHost=running.peer)
    handle = session.sess_ptr
    del session
    gc.collect()
    assert missing_session_triple(handle)[1:] == (0, -4)


def test_made_up_sess_ptr_gives_the_missing_session_triple(responder):
    running = responder(echo_handler)
    with kestrum.Session(DestHost=running.peer) as session:
        real = session.sess_ptr
        session.sess_ptr = real + 977
        assert session.get("sysDescr.0") == (None,)
        assert (session.ErrorStr, session.ErrorNum, session.ErrorInd) == ("no such session", 0, -4)
        session.sess_ptr = real
        assert session.get("sysDescr.0") == ("v",)
    assert len(running.requests) == 1


def test_options_are_read_at_every_request(agent_session):
    varlist = kestrum.VarList("sysDescr.0")
    agent_session.UseNumeric = 1
    agent_session.get(varlist)
    assert varlist[0].tag == ".1.3.6.1.2.1.1.1"
    agent_session.UseNumeric = 0
    agent_session.get(varlist)
    assert varlist[0].tag == "sysDescr"


def test_options_and_errors_defined_by_a_subclass_are_honoured(agent):
    # Properties of a Session subclass, and slots of a Varbind subclass,
    # take the place of the plain attributes the module reads and writes.
    class Numeric(kestrum.Session):
        written: list = []

        @property
        def UseNumeric(self):
            return 1

        @UseNumeric.setter
        def UseNumeric(self, value):
            self.__dict__["UseNumeric"] = value  # shadowed by the property

        @property
        def ErrorNum(self):
            return self.written[-1] if self.written else 0

        @ErrorNum.setter
        def ErrorNum(self, value):
            self.written.append(value)
            self.__dict__["ErrorNum"] = -99  # shadowed by the property

    class Tagged(kestrum.Varbind):
        __slots__ = ("note",)

    with Numeric(DestHost=agent.peer, Community="public", Timeout=2_000_000) as session:
        session.written = []
        varbind = Tagged("sysName", "0")
        assert session.get(kestrum.VarList(varbind)) == ("testbox",)
        assert (varbind.tag, varbind.iid) == (".1.3.6.1.2.1.1.5", "0")
        assert session.written == [0]
        session.get("noSuchObjectAnywhere.0")
        assert session.written == [0]  # not built, nothing exchanged


def test_requests_take_names_varbinds_and_lists(agent_session):
    assert agent_session.get("sysName.0") == ("testbox",)
    assert agent_session.get(kestrum.Varbind("sysName.0")) == ("testbox",)
    assert agent_session.get(["sysName.0", "sysLocation.0"]) == ("testbox", "rack 7")
    with pytest.raises(ValueError, match="no tag"):
        agent_session.get([kestrum.Varbind()])
    with pytest.raises(TypeError):
        agent_session.get(42)


def test_session_defaults(responder):
    running = responder(echo_handler)
    with kestrum.Session(DestHost=running.peer) as session:
        assert session.get("sysDescr.0") == ("v",)
        assert (session.Version, session.Community, session.Timeout, session.Retries) == (
            2,
            "public",
            1_000_000,
            3,
        )
        options = ("UseLongNames", "UseNumeric", "UseEnums", "UseSprintValue", "BestGuess")
        assert [getattr(session, o) for o in options + ("RetryNoSuch",)] == [0] * 6
    assert running.requests[0].version == 1 and running.requests[0].community == b"public"


# ---- helpers ----


def test_helpers(agent):
    options = {"DestHost": agent.peer, "Community": "public"}
    assert kestrum.snmpget("sysName.0", kestrum.Varbind("sysLocation.0"), **options) == (
        "testbox",
        "rack 7",
    )
    assert kestrum.snmpgetnext("sysDescr.0", **options) == (".1.3.6.1.4.1.99999.1",)
    assert kestrum.snmpwalk("ipAddrEntry", **options) == (
        "10.0.0.1",
        "1",
        "255.255.255.0",
    )
    with pytest.raises(ValueError, match="unknown object: kestrumNoSuchObject.0"):
        kestrum.snmpget("kestrumNoSuchObject.0", **options)


def test_package_ships_its_type_information():
    package = Path(kestrum.__file__).parent
    assert (package / "py.typed").exists()
    assert (package / "client_intf.pyi").exists()
    assert kestrum.verbose == 0

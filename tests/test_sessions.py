"""The module's session calls: community sessions, USM and tunneled sessions
as far as their arguments go, and closing."""

from __future__ import annotations

import re

import kestrum
import pytest
from kestrum import client_intf
from scripted_responder import octets


def echo_handler(request):
    return request.reply([(oid, octets("ok")) for oid in request.oids])


class Bare:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def bare_session(handle):
    return Bare(
        sess_ptr=handle,
        ErrorStr="",
        UseLongNames=0,
        UseNumeric=0,
        UseEnums=0,
        UseSprintValue=0,
        BestGuess=0,
        RetryNoSuch=0,
    )


def get_through(handle):
    return client_intf.get(bare_session(handle), kestrum.VarList("sysDescr.0"))


@pytest.mark.parametrize(("version", "wire_version"), [(1, 0), (2, 1)])
def test_community_session_sends_its_version_and_community(responder, version, wire_version):
    running = responder(echo_handler)
    handle = client_intf.session(version, "pübl", running.peer, 0, 0, 500_000)
    assert handle
    try:
        assert get_through(handle) == ("ok",)
    finally:
        client_intf.delete_session(Bare(sess_ptr=handle))
    request = running.requests[0]
    assert request.version == wire_version
    assert request.community == "pübl".encode()  # its length in UTF-8 bytes


def test_version_3_is_accepted_by_the_community_call(capfd, verbose):
    # Whether the library opens SNMPv3 without security settings is its own
    # business; the call itself does not refuse the version.
    handle = client_intf.session(3, "public", "udp:127.0.0.1:9", 0, 0, 500_000)
    client_intf.delete_session(Bare(sess_ptr=handle))
    assert "Unsupported SNMP version" not in capfd.readouterr().out


@pytest.mark.parametrize(("port", "source_port"), [(70000, 4464), (-1, 65535)])
def test_port_argument_is_the_local_port_cut_to_16_bits(responder, port, source_port):
    running = responder(echo_handler)
    handle = client_intf.session(2, "public", running.peer, port, 0, 500_000)
    assert handle, "local port busy?"
    try:
        get_through(handle)
    finally:
        client_intf.delete_session(Bare(sess_ptr=handle))
    assert running.requests[0].source[1] == source_port


@pytest.mark.parametrize("version", [0, 4])
def test_unsupported_version(capfd, verbose, version):
    assert client_intf.session(version, "public", "udp:127.0.0.1:9", 0, 0, 1000) == 0
    assert (
        capfd.readouterr().out == f"error:snmp_new_session:Unsupported SNMP version ({version})\n"
    )


def test_unsupported_version_is_silent_unless_verbose(capfd):
    assert client_intf.session(0, "public", "udp:127.0.0.1:9", 0, 0, 1000) == 0
    assert capfd.readouterr().out == ""


def test_failed_open_message_has_no_line_end(capfd, verbose):
    assert client_intf.session(2, "public", "udp:[::1", 0, 0, 1000) == 0
    assert capfd.readouterr().out == "error:snmp_new_session: Couldn't open SNMP session"


@pytest.mark.parametrize(
    "arguments",
    [
        (2, None, "udp:127.0.0.1:9", 0, 0, 1000),
        (2, b"public", "udp:127.0.0.1:9", 0, 0, 1000),
        (2, "public", None, 0, 0, 1000),
        (2, "public", "udp:127.0.0.1:9", 0, 0),
    ],
)
def test_arguments_that_do_not_parse_raise(arguments):
    with pytest.raises(TypeError):
        client_intf.session(*arguments)


def test_delete_session_closes_and_leaves_sess_ptr(responder):
    running = responder(echo_handler)
    handle = client_intf.session(2, "public", running.peer, 0, 0, 500_000)
    holder = Bare(sess_ptr=handle)
    assert client_intf.delete_session(holder) is None
    assert holder.sess_ptr == handle
    closed = bare_session(handle)
    assert client_intf.get(closed, kestrum.VarList("sysDescr.0")) == (None,)
    assert (closed.ErrorNum, closed.ErrorInd) == (0, -4)
    assert closed.ErrorStr
    assert running.requests == []
    # Closing again, or closing nothing, is harmless.
    assert client_intf.delete_session(holder) is None
    assert client_intf.delete_session(Bare()) is None
    assert client_intf.delete_session(None) is None


def test_delete_session_takes_exactly_one_argument():
    with pytest.raises(TypeError):
        client_intf.delete_session()
    with pytest.raises(TypeError):
        client_intf.delete_session(Bare(), Bare())


def test_made_up_handles_give_the_missing_session_triple(responder):
    running = responder(echo_handler)
    for made_up in (12345, 2**40 + 7, -3):
        session = bare_session(made_up)
        assert client_intf.get(session, kestrum.VarList("sysDescr.0")) == (None,)
        assert (session.ErrorNum, session.ErrorInd) == (0, -4)
        client_intf.delete_session(session)
    assert running.requests == []


# ---- session_v3 ----

CLOSING = re.compile(r"error:v3_session: couldn't open SNMP session\(.*\)\.\n")


def v3_arguments(**changes):
    arguments = dict(
        version=3,
        peer="udp:127.0.0.1:9",
        port=0,
        retries=0,
        timeout=500_000,
        sec_name="user",
        sec_level=1,
        sec_engine_id="",
        context_engine_id="",
        context="",
        auth_proto="DEFAULT",
        auth_pass="",
        priv_proto="DEFAULT",
        priv_pass="",
        boots=0,
        time=0,
    )
    arguments.update(changes)
    return tuple(arguments.values())


@pytest.mark.parametrize(
    ("changes", "own_line"),
    [
        ({"version": 2}, "error:snmp_new_v3_session:Unsupported SNMP version (2)\n"),
        (
            {"auth_proto": "NO-SUCH-HASH"},
            "error:snmp_new_v3_session:Unsupported authentication protocol(NO-SUCH-HASH)\n",
        ),
        (
            {"priv_proto": "NO-SUCH-CIPHER"},  # refused although level 1 uses no privacy
            "error:snmp_new_v3_session:Unsupported privacy protocol(NO-SUCH-CIPHER)\n",
        ),
        (
            {"sec_level": 2, "auth_proto": "SHA", "auth_pass": "short"},
            "error:snmp_new_v3_session:Error generating Ku from authentication password.\n",
        ),
        (
            {"sec_level": 3, "auth_proto": "SHA", "auth_pass": "long enough", "priv_pass": ""},
            "error:v3_session: couldn't gen Ku from priv pass phrase.\n",
        ),
    ],
)
def test_v3_failures_print_their_line_and_the_closing_line(capfd, verbose, changes, own_line):
    assert client_intf.session_v3(*v3_arguments(**changes)) == 0
    out = capfd.readouterr().out
    assert out.startswith(own_line)
    assert CLOSING.fullmatch(out[len(own_line) :])


def test_v3_failure_is_silent_unless_verbose(capfd):
    assert client_intf.session_v3(*v3_arguments(version=1)) == 0
    assert capfd.readouterr().out == ""


def test_v3_default_protocol_name_is_case_sensitive(capfd, verbose):
    # "default" is not the keyword: it goes to the library's lookup by name.
    assert client_intf.session_v3(*v3_arguments(auth_proto="default")) == 0
    assert "Unsupported authentication protocol(default)" in capfd.readouterr().out


def test_v3_arguments_that_do_not_parse_raise():
    with pytest.raises(TypeError):
        client_intf.session_v3(3, "udp:127.0.0.1:9")
    with pytest.raises(TypeError):
        client_intf.session_v3(*v3_arguments(sec_name=None))


# ---- session_tunneled ----


def tunneled_arguments(version=3):
    return (version, "tls:127.0.0.1:9", 0, 0, 200_000, "", 3, "", "", "", "", "", "")


def test_tunneled_session_to_nowhere_fails_quietly(capfd, verbose):
    assert client_intf.session_tunneled(*tunneled_arguments(3)) == 0
    assert capfd.readouterr().out == ""


def test_tunneled_session_says_it_uses_version_3(capfd, verbose):
    assert client_intf.session_tunneled(*tunneled_arguments(2)) == 0
    assert capfd.readouterr().out == (
        "Using version 3 as it's the only version that supports tunneling\n"
    )


def test_tunneled_arguments_that_do_not_parse_raise():
    with pytest.raises(TypeError):
        client_intf.session_tunneled(3, "tls:127.0.0.1:9", 0)

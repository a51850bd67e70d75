"""SET: each value converted to its object's type, in one request."""

from __future__ import annotations

import socket
import struct

import kestrum
import pytest
from agent_data import KT
from kestrum import client_intf
from scripted_responder import SET, encode_oid, parse_oid
from snmpsim_agent import SnmpsimAgent

UNLISTED = ".1.3.6.1.4.1.99998.5.0"


def accept(request):
    return request.echo()


def sent_value(responder_session, varbind, **options):
    """The (tag, content) that a SET of one Varbind puts on the wire."""
    session, running = responder_session(accept, **options)
    assert session.set(kestrum.VarList(varbind)) == 1
    (request,) = running.requests
    assert request.pdu_type == SET
    return request.varbinds[0][1]


def int32(n):
    return (0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))


def unsigned(tag, n):
    body = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    return (tag, b"\x00" + body if body[0] & 0x80 else body)


@pytest.mark.parametrize(
    ("varbind", "options", "wire"),
    [
        (kestrum.Varbind("ktEnum.0", val="down"), {"UseEnums": 1}, int32(2)),
        (kestrum.Varbind("ktEnum.0", val="2"), {"UseEnums": 1}, int32(2)),
        (kestrum.Varbind("ktPlainInteger.0", val="0x10"), {}, int32(16)),
        (kestrum.Varbind("ktPlainInteger.0", val="010"), {}, int32(8)),
        (kestrum.Varbind("ktInteger32.0", val="-5"), {}, int32(-5)),
        (kestrum.Varbind("ktCounter32.0", val="4294967295"), {}, unsigned(0x41, 4294967295)),
        (kestrum.Varbind("ktGauge32.0", val="42"), {}, unsigned(0x42, 42)),
        (kestrum.Varbind("ktUnsigned32.0", val="42"), {}, unsigned(0x42, 42)),
        (kestrum.Varbind("ktTimeTicks.0", val="360"), {}, unsigned(0x43, 360)),
        (kestrum.Varbind("ktUInteger32.0", val="7"), {}, unsigned(0x47, 7)),
        (kestrum.Varbind("ktIpAddress.0", val="10.1.2.3"), {}, (0x40, bytes([10, 1, 2, 3]))),
        (
            kestrum.Varbind("ktObjectId.0", val="sysDescr"),
            {},
            (0x06, encode_oid(parse_oid("1.3.6.1.2.1.1.1"))),
        ),
        (
            kestrum.Varbind("ktObjectId.0", val=".1.3.6.1.4.1"),
            {},
            (0x06, encode_oid((1, 3, 6, 1, 4, 1))),
        ),
        (kestrum.Varbind("ktDisplayString.0", val="hello"), {}, (0x04, b"hello")),
        (kestrum.Varbind("ktDisplayString.0", val=""), {}, (0x04, b"")),
        (kestrum.Varbind("ktOctets.0", val=b"\x00\x01\xff"), {}, (0x04, b"\x00\x01\xff")),
        (kestrum.Varbind("ktOpaque.0", val="opaque"), {}, (0x04, b"opaque")),
        (kestrum.Varbind("ktBits.0", val=b"\xc0\x40"), {}, (0x04, b"\xc0\x40")),
        # The MIB's type wins over the Varbind's.
        (kestrum.Varbind("sysContact.0", val="12", type="INTEGER"), {}, (0x04, b"12")),
        # Without a MIB type the Varbind's type name decides, in any letter case.
        (kestrum.Varbind(UNLISTED, "", "abc", "OCTETSTR"), {}, (0x04, b"abc")),
        (kestrum.Varbind(UNLISTED, "", "9", "counter"), {}, unsigned(0x41, 9)),
        (kestrum.Varbind(UNLISTED, "", "9", "Gauge32"), {}, unsigned(0x42, 9)),
        (kestrum.Varbind(UNLISTED, "", "9", "TICKS"), {}, unsigned(0x43, 9)),
        (kestrum.Varbind(UNLISTED, "", "9", "INTEGER"), {}, int32(9)),
        (kestrum.Varbind(UNLISTED, "", "1.2.3.4", "IPADDR"), {}, (0x40, bytes([1, 2, 3, 4]))),
        (
            kestrum.Varbind(UNLISTED, "", "sysName", "OBJECTID"),
            {},
            (0x06, encode_oid(parse_oid("1.3.6.1.2.1.1.5"))),
        ),
    ],
    ids=lambda p: getattr(p, "name", None) or str(p)[:20],
)
def test_conversion(responder_session, varbind, options, wire):
    assert sent_value(responder_session, varbind, **options) == wire


def test_type_without_conversion_sends_null(capfd, responder_session, verbose):
    varbind = kestrum.Varbind(UNLISTED, "", "5", "COUNTER64")
    assert sent_value(responder_session, varbind) == (0x05, b"")
    assert capfd.readouterr().out == "error: set: adding variable/value to PDU"


SIGNED = "not a whole number from -2147483648 to 2147483647"
UNSIGNED = "not a whole number from 0 to 4294967295"
LABELS = "(up, down, testing)"


@pytest.mark.parametrize(
    ("varbind", "options", "reason"),
    [
        (
            kestrum.Varbind("ifAdminStatus", "1", "Down"),  # labels match exactly
            {"UseEnums": 1},
            "'Down' does not fit ifAdminStatus.1 (INTEGER): neither one of its labels "
            "(up, down, testing) nor a whole number from -2147483648 to 2147483647",
        ),
        (
            kestrum.Varbind("ktEnum.0", val="down"),
            {"UseEnums": 0},
            f"'down' does not fit ktEnum.0 (INTEGER): {SIGNED}; its labels {LABELS} "
            "are taken with UseEnums set",
        ),
        (
            kestrum.Varbind("ktInteger32.0", val="down"),  # Integer32 has no labels
            {"UseEnums": 1},
            f"'down' does not fit ktInteger32.0 (INTEGER32): {SIGNED}",
        ),
        (
            kestrum.Varbind("ktInteger32.0", val=""),
            {},
            f"'' does not fit ktInteger32.0 (INTEGER32): {SIGNED}",
        ),
        (
            kestrum.Varbind("ktInteger32.0", val="99999999999"),
            {},
            f"'99999999999' does not fit ktInteger32.0 (INTEGER32): {SIGNED}",
        ),
        (
            kestrum.Varbind("ktPlainInteger.0", val="12abc"),  # not 12
            {},
            f"'12abc' does not fit ktPlainInteger.0 (INTEGER): {SIGNED}",
        ),
        (
            kestrum.Varbind("ktInteger32.0", val="5\0junk"),
            {},
            f"'5\\x00junk' does not fit ktInteger32.0 (INTEGER32): {SIGNED}",
        ),
        (
            kestrum.Varbind("ktUnsigned32.0", val="-1"),
            {},
            f"'-1' does not fit ktUnsigned32.0 (UNSIGNED32): {UNSIGNED}",
        ),
        (
            kestrum.Varbind("ktCounter32.0", val="4294967296"),
            {},
            f"'4294967296' does not fit ktCounter32.0 (COUNTER): {UNSIGNED}",
        ),
        (
            kestrum.Varbind("ktGauge32.0", val="0x10"),  # decimal only: not 0
            {},
            f"'0x10' does not fit ktGauge32.0 (GAUGE): {UNSIGNED}",
        ),
        (
            kestrum.Varbind("ktTimeTicks.0", val="many"),
            {},
            f"'many' does not fit ktTimeTicks.0 (TICKS): {UNSIGNED}",
        ),
        (
            kestrum.Varbind("ktIpAddress.0", val="nonsense"),
            {},
            "'nonsense' does not fit ktIpAddress.0 (IPADDR): not a dotted IPv4 address",
        ),
        (
            kestrum.Varbind("ktIpAddress.0", val="10.1"),  # not 10.0.0.1
            {},
            "'10.1' does not fit ktIpAddress.0 (IPADDR): not a dotted IPv4 address",
        ),
        (
            kestrum.Varbind("ktObjectId.0", val="kestrumNoSuchObject"),
            {},
            "'kestrumNoSuchObject' does not fit ktObjectId.0 (OBJECTID): "
            "not an object identifier (a name the MIB knows, or numbers)",
        ),
        (
            kestrum.Varbind(UNLISTED, "", "-3", "Unsigned32"),  # the type the Varbind names
            {},
            f"'-3' does not fit {UNLISTED} (UNSIGNED32): {UNSIGNED}",
        ),
    ],
    ids=lambda p: f"{p.name}={p.val!r}" if isinstance(p, kestrum.Varbind) else "",
)
def test_value_that_does_not_fit_its_type_is_not_sent_and_says_why(
    capfd, responder_session, verbose, varbind, options, reason
):
    session, running = responder_session(accept, **options)
    session.ErrorStr, session.ErrorNum, session.ErrorInd = "earlier", 5, 1
    assert session.set(kestrum.VarList(kestrum.Varbind("sysContact.0", val="x"), varbind)) is None
    assert running.requests == []
    assert capfd.readouterr().out == "error: set: adding variable/value to PDU"
    assert (session.ErrorStr, session.ErrorNum, session.ErrorInd) == (f"set: {reason}", 0, 0)


def test_the_reason_is_the_same_without_verbose(responder_session):
    session, _ = responder_session(accept, UseEnums=1)
    assert session.set(kestrum.VarList(kestrum.Varbind("ifAdminStatus", "1", "Down"))) is None
    assert session.ErrorStr.startswith("set: 'Down' does not fit ifAdminStatus.1 (INTEGER)")


def test_object_without_any_type(capfd, responder_session, verbose):
    session, running = responder_session(accept)
    assert session.set(kestrum.VarList(kestrum.Varbind(UNLISTED, "", "5"))) is None
    assert capfd.readouterr().out == "error: set: no type found for object"
    for type_name in ("", "TIMETICKS"):
        assert session.set(kestrum.VarList(kestrum.Varbind(UNLISTED, "", "5", type_name))) is None
    assert running.requests == []


def test_package_names_what_kept_the_set_from_being_sent(responder_session):
    session, _ = responder_session(accept)
    assert session.set(kestrum.VarList(kestrum.Varbind("kestrumNoSuchObject.0", val="1"))) is None
    assert session.ErrorStr.startswith("set: unknown object: kestrumNoSuchObject.0 (")
    hint = "(give one such as OCTETSTR, INTEGER, UNSIGNED32, IPADDR or OBJECTID)"
    assert session.set(kestrum.VarList(kestrum.Varbind(UNLISTED, "", "5"))) is None
    assert session.ErrorStr == (
        f"set: no type for {UNLISTED}: the MIB gives none, and the Varbind has no type {hint}"
    )
    assert session.set(kestrum.VarList(kestrum.Varbind(UNLISTED, "", "5", "FLOAT"))) is None
    assert session.ErrorStr == (
        f"set: no type for {UNLISTED}: the MIB gives none, and 'FLOAT' is not a type name {hint}"
    )


def test_second_unknown_object_sends_nothing(capfd, responder_session, verbose):
    session, running = responder_session(accept)
    session.ErrorStr, session.ErrorNum = "earlier", 9
    varlist = kestrum.VarList(
        kestrum.Varbind("sysContact.0", val="x"), kestrum.Varbind("kestrumNoSuch.0", val="y")
    )
    assert session.set(varlist) is None
    assert capfd.readouterr().out == "error: set: unknown object ID (kestrumNoSuch)"
    assert running.requests == [] and session.ErrorNum == 9


class Bare:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def test_varbind_without_val_or_type_attribute(capfd, responder_session, verbose):
    session, running = responder_session(accept)
    assert client_intf.set(session, [Bare(tag="sysContact", iid="0")]) is None
    assert client_intf.set(session, [Bare(tag=UNLISTED, iid="", val="1")]) is None
    assert capfd.readouterr().out == ""
    assert running.requests == []


def test_val_that_is_not_text(capfd, responder_session, verbose):
    session, running = responder_session(accept)
    with pytest.raises(TypeError):
        client_intf.set(session, [Bare(tag="sysContact", iid="0", val=5)])
    assert capfd.readouterr().out == "error: set: unknown python error"
    with pytest.raises(ValueError, match="must be str or bytes"):
        session.set(kestrum.VarList(kestrum.Varbind("sysContact.0", val=5)))
    assert running.requests == []


@pytest.mark.parametrize(("status", "index"), [(17, 1), (7, 2)])  # notWritable, wrongType
def test_agent_refuses(responder_session, status, index):
    session, _ = responder_session(lambda r: r.echo(error_status=status, error_index=index))
    varlist = kestrum.VarList(
        kestrum.Varbind("sysContact.0", val="x"), kestrum.Varbind("sysName.0", val="y")
    )
    assert session.set(varlist) == 0
    assert (session.ErrorNum, session.ErrorInd) == (status, index)
    assert [vb.val for vb in varlist] == ["x", "y"]  # the Varbinds are not written


def test_time_out(responder_session):
    session, _ = responder_session(lambda r: None)
    assert session.set(kestrum.VarList(kestrum.Varbind("sysContact.0", val="x"))) == 0
    assert session.ErrorStr == "timeout"


def test_empty_list_sends_an_empty_set(responder_session):
    session, running = responder_session(accept)
    assert session.set(kestrum.VarList()) == 1
    assert running.requests[0].pdu_type == SET and running.requests[0].varbinds == []


def test_several_values_in_one_request(responder_session):
    session, running = responder_session(accept)
    varlist = kestrum.VarList(
        kestrum.Varbind("sysContact.0", val="ops"),
        kestrum.Varbind("ktIpAddress.0", val="192.0.2.1"),
        kestrum.Varbind("ktEnum.0", val="testing"),
    )
    session.UseEnums = 1
    assert session.set(varlist) == 1
    (request,) = running.requests
    assert [v for _, v in request.varbinds] == [
        (0x04, b"ops"),
        (0x40, socket.inet_aton("192.0.2.1")),
        int32(3),
    ]
    assert request.oids[2] == parse_oid(f"{KT}.1.0")


# ---- against snmpsim's writable data ----

WRITABLE = "\n".join(
    [
        "1.3.6.1.2.1.1.4.0|4:writecache|value=nobody",
        "1.3.6.1.2.1.1.6.0|4:writecache|value=here,op=set,status=notwritable",
        f"{KT}.1.0|2:writecache|value=1",
        f"{KT}.9.0|64:writecache|value=10.0.0.1",
        f"{KT}.13.0|4:writecache|hexvalue=00",
    ]
)


@pytest.fixture(scope="module")
def writable_agent():
    with SnmpsimAgent({"private": WRITABLE}) as running:
        yield running


def test_round_trip_through_a_writable_agent(writable_agent, open_session):
    session = open_session(DestHost=writable_agent.peer, Community="private", UseEnums=1)
    varlist = kestrum.VarList(
        kestrum.Varbind("sysContact.0", val="ops@example.net"),
        kestrum.Varbind("ktEnum.0", val="down"),
        kestrum.Varbind("ktIpAddress.0", val="192.0.2.7"),
        kestrum.Varbind("ktOctets.0", val=b"\x00\xfe\xff"),
    )
    assert session.set(varlist) == 1, session.ErrorStr
    assert session.get(
        kestrum.VarList("sysContact.0", "ktEnum.0", "ktIpAddress.0", "ktOctets.0")
    ) == ("ops@example.net", "down", "192.0.2.7", b"\x00\xfe\xff")


def test_agent_refuses_a_read_only_object(writable_agent, open_session):
    session = open_session(DestHost=writable_agent.peer, Community="private")
    assert session.set(kestrum.VarList(kestrum.Varbind("sysLocation.0", val="x"))) == 0
    assert (session.ErrorNum, session.ErrorInd) == (17, 1)  # notWritable


def test_struct_packing_helper_matches_the_wire():
    # Guards the expectations above: a 4-byte unsigned with its top bit set
    # takes a leading zero byte in BER.
    assert unsigned(0x41, 4294967295) == (0x41, b"\x00" + struct.pack(">I", 4294967295))

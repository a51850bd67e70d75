"""Translation: names to the OIDs that go on the wire, and answers back to
tag, iid, type and value."""

from __future__ import annotations

import kestrum
import pytest
from agent_data import KT, LONG_TEXT
from scripted_responder import counter64, integer, octets, parse_oid

SYS_DESCR_0 = parse_oid("1.3.6.1.2.1.1.1.0")


def echo_octets(request):
    return request.reply([(oid, octets("v")) for oid in request.oids])


# ---- names to OIDs ----


@pytest.mark.parametrize(
    ("tag", "iid", "best_guess", "sent"),
    [
        ("sysDescr", "0", 0, SYS_DESCR_0),
        (".1.3.6.1.2.1.1.1", "0", 0, SYS_DESCR_0),
        ("1.3.6.1.2.1.1.1.0", "", 0, SYS_DESCR_0),
        ("SNMPv2-MIB::sysDescr", "0", 0, SYS_DESCR_0),
        (".iso.org.dod.internet.mgmt.mib-2.system.sysDescr", "0", 0, SYS_DESCR_0),
        ("iso", "3.6.1.2.1.1.1.0", 0, SYS_DESCR_0),
        ("ipAdEntIfIndex", "10.0.0.1", 0, parse_oid("1.3.6.1.2.1.4.20.1.2.10.0.0.1")),
        ("sysDescr", "1..2.", 0, parse_oid("1.3.6.1.2.1.1.1.1.2")),
        ("sysDescr", ".5", 0, parse_oid("1.3.6.1.2.1.1.1.5")),
        ("sysDescr", "3abc", 0, parse_oid("1.3.6.1.2.1.1.1.3")),
        ("sysDescr", "", 0, parse_oid("1.3.6.1.2.1.1.1")),
        ("sysDescr.0", "", 2, SYS_DESCR_0),  # direct lookup
        ("sysDesc", "0", 1, SYS_DESCR_0),  # a pattern
        ("1.3.6.1.2.1.1.1.0", "", 1, SYS_DESCR_0),  # numbers skip the pattern search
        ("sysDescr", "0", 7, SYS_DESCR_0),  # any other mode is exact
        ("sysDescr", "0", -1, SYS_DESCR_0),
    ],
)
def test_names_resolve_to_the_oid_sent(responder_session, tag, iid, best_guess, sent):
    session, running = responder_session(echo_octets, BestGuess=best_guess)
    assert session.get(kestrum.VarList(kestrum.Varbind(tag, iid))) == ("v",)
    assert running.requests[0].oids == [sent]


@pytest.mark.parametrize(
    ("tag", "iid", "best_guess"),
    [
        ("kestrumNoSuchLabel", "0", 0),
        ("no.such.path", "0", 0),  # not the OID "0" made of the iid alone
        ("KESTRUM-NO-SUCH-MIB::sysDescr", "0", 0),
        ("kestrumNoSuch", "0", 2),
        ("^kestrumNoSuch$", "0", 1),
        ("1.3.6.4294967296", "", 0),  # a sub-identifier that does not fit 32 bits
        (".".join(["1"] * 129), "", 0),  # longer than any OID
        ("sysDescr", ".".join(["1"] * 121), 0),  # 8 + 121 sub-identifiers
    ],
)
def test_names_that_do_not_resolve_send_nothing(responder_session, tag, iid, best_guess):
    session, running = responder_session(echo_octets, BestGuess=best_guess)
    assert session.get(kestrum.VarList(kestrum.Varbind(tag, iid))) is None
    assert running.requests == []


# The C library's regcomp took 3.25 GiB and 7.7 s to compile this pattern.
STACKED_REPEATS = "a1" + "+" * 22 + "b"


def test_a_pattern_of_stacked_repeats_is_searched_and_matches_nothing(responder_session):
    session, running = responder_session(echo_octets, BestGuess=1)
    assert session.get(kestrum.VarList(kestrum.Varbind(STACKED_REPEATS, "0"))) is None
    assert session.ErrorStr.startswith(f"get: unknown object: {STACKED_REPEATS}.0 (")
    assert running.requests == []


@pytest.mark.parametrize(
    ("pattern", "reason"),
    [
        ("kt(Enum", "not a valid regular expression: missing ): kt(Enum"),
        ("(" + "k" * 120 + "){999}", "too complex: matching it would take more than 1 MiB"),
        ("k" * 1025 + "*", "longer than 1024 characters"),
    ],
)
@pytest.mark.parametrize("operation", ["get", "getnext", "walk", "set"])
def test_a_pattern_that_cannot_be_searched_with_raises(
    responder_session, operation, pattern, reason
):
    session, running = responder_session(echo_octets, BestGuess=1)
    varlist = kestrum.VarList(kestrum.Varbind(pattern, "0", "value", "OCTETSTR"))
    with pytest.raises(ValueError) as raised:
        getattr(session, operation)(varlist)
    assert str(raised.value).startswith(f"cannot look up the name '{pattern[:200]}")
    assert str(raised.value).endswith(reason)
    assert running.requests == []


# ---- answers to Varbinds ----

TYPED = [
    # name, value, type
    ("sysDescr.0", "kestrum test agent", "OCTETSTR"),
    ("sysObjectID.0", ".1.3.6.1.4.1.99999.1", "OBJECTID"),
    ("sysUpTime.0", "360", "TICKS"),
    ("sysServices.0", "72", "INTEGER"),
    ("ifSpeed.1", "1000000000", "GAUGE"),
    ("ifInOctets.1", "123456", "COUNTER"),
    ("ifPhysAddress.1", b"\x00\x00\x00\x00\x00\x01", "OCTETSTR"),
    ("ipAdEntAddr.10.0.0.1", "10.0.0.1", "IPADDR"),
    ("ktEnum.0", "2", "INTEGER"),
    ("ktInteger32.0", "-5", "INTEGER32"),
    ("ktUnsigned32.0", "7", "UNSIGNED32"),
    ("ktCounter32.0", "4294967295", "COUNTER"),
    ("ktCounter64.0", "18446744073709551615", "COUNTER64"),
    ("ktTimeTicks.0", "360", "TICKS"),
    ("ktIpAddress.0", "192.168.1.10", "IPADDR"),
    ("ktObjectId.0", ".1.3.6.1.4.1", "OBJECTID"),
    ("ktDisplayString.0", "", "OCTETSTR"),
    ("ktOctets.0", b"\x00\x01\x02\xff", "OCTETSTR"),
    ("ktMacAddress.0", "\n\rAB", "OCTETSTR"),
    ("ktValue.1", LONG_TEXT, "OCTETSTR"),
]


def test_every_type_comes_back_with_its_value_and_type_name(agent_session):
    varlist = kestrum.VarList(*(name for name, _, _ in TYPED))
    values = agent_session.get(varlist)
    assert agent_session.ErrorStr == ""
    got = [(vb.name, value, vb.type) for vb, value in zip(varlist, values)]
    assert got == TYPED
    assert [vb.val for vb in varlist] == list(values)


@pytest.mark.parametrize(
    ("content", "value"),
    [
        (b"sixteen letters!", "sixteen letters!"),
        (b"~ and space 0123", "~ and space 0123"),
        (b"eight ok\x01", b"eight ok\x01"),  # binary just past a whole word
        (b"eight ok\x7f tail", b"eight ok\x7f tail"),
        (b"\x80seven ok and more", b"\x80seven ok and more"),
        (b"tabs\tand\r\nlines", "tabs\tand\r\nlines"),  # white space is text
        (b"x" * 15 + b"\x00", b"x" * 15 + b"\x00"),
        # Shorter than a word, and tails shorter than one after whole words.
        (b"a", "a"),
        (b"seven!!", "seven!!"),
        (b"ab\x1f", b"ab\x1f"),
        (b"0123456789\x1b", b"0123456789\x1b"),
        (b"0123456789 ok", "0123456789 ok"),
    ],
)
def test_values_are_text_only_when_every_byte_is(responder_session, content, value):
    session, _ = responder_session(lambda r: r.reply([(oid, octets(content)) for oid in r.oids]))
    assert session.get("sysDescr.0") == (value,)


def test_bits_arrive_as_octets_and_keep_their_mib_type(agent_session):
    varlist = kestrum.VarList("ktBits.0")
    assert agent_session.get(varlist) == (b"\xc0\x40",)
    assert varlist[0].type == "BITS"


def test_enumeration_labels(agent_session):
    agent_session.UseEnums = 1
    varlist = kestrum.VarList("ktEnum.0", "ifAdminStatus.1", "ifAdminStatus.2", "sysServices.0")
    assert agent_session.get(varlist) == ("down", "up", "down", "72")


def test_value_without_a_label_stays_a_number(responder_session):
    session, _ = responder_session(lambda r: r.reply([(r.oids[0], integer(7))]), UseEnums=1)
    assert session.get(kestrum.VarList("ktEnum.0")) == ("7",)


def test_library_rendering(agent_session):
    agent_session.UseSprintValue = 1
    varlist = kestrum.VarList("sysDescr.0", "ktEnum.0")
    values = agent_session.get(varlist)
    assert all(isinstance(v, str) and v for v in values)
    agent_session.UseSprintValue = 0
    assert agent_session.get(varlist) == ("kestrum test agent", "2")


def test_name_outside_every_mib_keeps_its_numbers_in_the_tag(agent_session):
    varlist = kestrum.VarList(".1.3.6.1.4.1.99998.1.0")
    assert agent_session.get(varlist) == ("unlisted",)
    vb = varlist[0]
    assert (vb.iid, vb.type) == ("", "OCTETSTR")
    assert vb.tag.endswith("99998.1.0")


def test_name_outside_every_mib_with_full_names(agent_session):
    agent_session.UseLongNames = 1
    varlist = kestrum.VarList(".1.3.6.1.4.1.99998.1.0")
    agent_session.get(varlist)
    assert varlist[0].tag == ".iso.org.dod.internet.private.enterprises.99998.1.0"
    assert varlist[0].iid == ""


def test_node_without_a_type_takes_its_parents(responder_session):
    # ktUntypedChild has no syntax; ktInteger32 above it is an Integer32.
    session, _ = responder_session(lambda r: r.reply([(r.oids[0], integer(3))]))
    varlist = kestrum.VarList(f".{KT}.2.7.0")
    assert session.get(varlist) == ("3",)
    assert (varlist[0].tag, varlist[0].iid, varlist[0].type) == ("ktUntypedChild", "0", "INTEGER32")


def test_one_buffer_serves_all_values_of_a_request(responder_session):
    # A long value first, then short ones: nothing of the first shows through.
    def handler(request):
        return request.reply(
            [
                (request.oids[0], octets("x" * 5000)),
                (request.oids[1], octets("")),
                (request.oids[2], counter64(2**64 - 1)),
            ]
        )

    session, _ = responder_session(handler)
    values = session.get(kestrum.VarList("sysDescr.0", "sysContact.0", "ktCounter64.0"))
    assert values == ("x" * 5000, "", "18446744073709551615")

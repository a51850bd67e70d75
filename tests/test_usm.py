"""SNMPv3 with the User-based Security Model through kestrum.Session, against
snmpsim with one user per protocol combination it offers."""

from __future__ import annotations

import kestrum
import pytest
from agent_data import IF_ENTRY, SYSTEM, snmprec
from snmpsim_agent import SnmpsimAgent

AUTH_PASS = "auth-pass-phrase"
PRIV_PASS = "priv-pass-phrase"

# snmpsim's protocol names, and ours for them. snmpsim's AES192/AES256 use
# the Reeder key extension (our AES-192C/AES-256C), its BLMT variants the
# Blumenthal one (our AES-192/AES-256).
AUTH = {
    "MD5": "MD5",
    "SHA": "SHA",
    "SHA224": "SHA-224",
    "SHA256": "SHA-256",
    "SHA384": "SHA-384",
    "SHA512": "SHA-512",
}
PRIV = {
    "DES": "DES",
    "3DES": "3DES",
    "AES": "AES",
    "AES192": "AES-192C",
    "AES192BLMT": "AES-192",
    "AES256": "AES-256C",
    "AES256BLMT": "AES-256",
}

DATA = snmprec(
    [
        (f"{SYSTEM}.1.0", 4, "kestrum v3 agent"),
        (f"{SYSTEM}.3.0", 67, "360"),
        (f"{SYSTEM}.4.0", "4:writecache", "value=nobody"),
        (f"{SYSTEM}.5.0", 4, "v3box"),
        (f"{IF_ENTRY}.2.1", 4, "eth0"),
        (f"{IF_ENTRY}.2.2", 4, "eth1"),
    ]
)


def user_name(auth: str | None, priv: str | None) -> str:
    return "-".join(p.lower() for p in (auth, priv) if p) or "plain"


def combinations():
    """(user, SecLevel, our AuthProto, our PrivProto) for every user."""
    yield "plain", "noAuthNoPriv", "DEFAULT", "DEFAULT"
    for auth, our_auth in AUTH.items():
        yield user_name(auth, None), "authNoPriv", our_auth, "DEFAULT"
        for priv, our_priv in PRIV.items():
            yield user_name(auth, priv), "authPriv", our_auth, our_priv


@pytest.fixture(scope="module")
def v3_agent():
    users = [{"user": "plain"}]
    for auth in AUTH:
        users.append({"user": user_name(auth, None), "auth_proto": auth, "auth_key": AUTH_PASS})
        for priv in PRIV:
            users.append(
                {
                    "user": user_name(auth, priv),
                    "auth_proto": auth,
                    "auth_key": AUTH_PASS,
                    "priv_proto": priv,
                    "priv_key": PRIV_PASS,
                }
            )
    with SnmpsimAgent({"public": DATA}, v3_users=users) as running:
        yield running


@pytest.fixture
def v3_session(v3_agent, open_session):
    def open_(
        user="sha256-aes256blmt", level="authPriv", auth="SHA-256", priv="AES-256", **options
    ):
        options.setdefault("Timeout", 1_000_000)
        options.setdefault("Retries", 1)
        return open_session(
            Version=3,
            DestHost=v3_agent.peer,
            SecName=user,
            SecLevel=level,
            AuthProto=auth,
            AuthPass=AUTH_PASS,
            PrivProto=priv,
            PrivPass=PRIV_PASS,
            **options,
        )

    return open_


@pytest.mark.parametrize("user, level, auth, priv", list(combinations()))
def test_get_with_every_protocol_combination(v3_session, user, level, auth, priv):
    session = v3_session(user, level, auth, priv)
    assert session.get(kestrum.VarList("sysDescr.0", "sysName.0")) == ("kestrum v3 agent", "v3box")
    assert (session.ErrorStr, session.ErrorNum, session.ErrorInd) == ("", 0, 0)


def test_getnext_getbulk_walk_and_set(v3_session):
    session = v3_session()
    varlist = kestrum.VarList("ifDescr")
    assert session.getnext(varlist) == ("eth0",)
    assert (varlist[0].tag, varlist[0].iid) == ("ifDescr", "1")

    varlist = kestrum.VarList("sysDescr.0", "ifDescr")
    assert session.getbulk(1, 2, varlist) == ("360", "eth0", "eth1")

    varlist = kestrum.VarList("ifDescr")
    assert session.walk(varlist) == ("eth0", "eth1")

    assert session.set(kestrum.VarList(kestrum.Varbind("sysContact.0", val="ops@v3"))) == 1
    assert session.get(kestrum.VarList("sysContact.0")) == ("ops@v3",)


def test_known_engine_id_and_context_engine_id(v3_agent, v3_session):
    engine_id = v3_agent.engine_id.hex()
    session = v3_session(
        "md5-aes192",
        auth="MD5",
        priv="AES-192C",
        SecEngineId=engine_id,
        ContextEngineId="0x" + engine_id,
    )
    assert session.get(kestrum.VarList("sysName.0")) == ("v3box",)


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"AuthPass": "not-the-pass-phrase"}, "wrong digest: authentication failed"),
        ({"PrivPass": "not-the-pass-phrase"}, "decryption failed"),
        ({"SecName": "nobody-of-ours"}, "unknown user name"),
        ({"SecEngineId": "80001f8804776f6e67"}, "unknown engine ID"),
        # snmpsim would answer at a level the user does not have, so it sends
        # nothing: the engine's handling of that Report is tested in C++.
        ({"SecName": "sha"}, "timeout"),
    ],
)
def test_refusals_set_error_str(v3_agent, open_session, changes, error):
    options = dict(
        Version=3,
        DestHost=v3_agent.peer,
        SecName="sha-aes",
        SecLevel="authPriv",
        AuthProto="SHA",
        AuthPass=AUTH_PASS,
        PrivProto="AES",
        PrivPass=PRIV_PASS,
        Timeout=300_000,
        Retries=0,
    )
    options.update(changes)
    session = open_session(**options)
    session.get(kestrum.VarList("sysName.0"))
    assert session.ErrorStr == error


@pytest.mark.parametrize(
    "changes, reason",
    [
        ({"AuthPass": "seven77"}, "shorter than 8"),
        ({"PrivPass": "seven77"}, "shorter than 8"),
        ({"AuthProto": "SHA-3"}, "AuthProto"),
        ({"PrivProto": "AES-512"}, "PrivProto"),
    ],
)
def test_sessions_the_library_refuses_to_open(v3_agent, changes, reason):
    options = dict(
        Version=3,
        DestHost=v3_agent.peer,
        SecName="sha-aes",
        SecLevel="authPriv",
        AuthProto="SHA",
        AuthPass=AUTH_PASS,
        PrivProto="AES",
        PrivPass=PRIV_PASS,
    )
    options.update(changes)
    with pytest.raises(kestrum.SessionError, match=reason):
        kestrum.Session(**options)

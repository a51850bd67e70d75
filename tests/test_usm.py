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


# ---- pass phrases are not kept ----


def texts_reachable_from(exc: BaseException):
    """What an error report can show of an exception: its text, repr,
    arguments and attributes, those of the exceptions chained to it, and
    the repr of every local of every frame of their tracebacks (but this
    file's own)."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield str(exc)
        yield repr(exc)
        yield from (repr(a) for a in exc.args)
        yield from (repr(v) for v in vars(exc).values())
        yield from (repr(getattr(exc, a, None)) for a in ("object", "start", "end", "reason"))
        tb = exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename != __file__:
                yield from (repr(v) for v in tb.tb_frame.f_locals.values())
            tb = tb.tb_next
        exc = exc.__cause__ or exc.__context__


def test_session_keeps_no_pass_phrase_after_the_open(v3_session):
    session = v3_session()
    assert session.get(kestrum.VarList("sysName.0")) == ("v3box",)
    shown = [repr(session), *(repr(v) for v in vars(session).values())]
    assert not any(AUTH_PASS in text or PRIV_PASS in text for text in shown)
    assert not hasattr(session, "AuthPass") and not hasattr(session, "PrivPass")


@pytest.mark.parametrize(
    ("changes", "error", "message"),
    [
        # A lone surrogate has no UTF-8 form: the module's argument parser
        # would put the whole text into its UnicodeEncodeError.
        ({"AuthPass": "lone-\udcff-surrogate"}, ValueError, "AuthPass must be text with a UTF-8"),
        ({"PrivPass": "lone-\udcff-surrogate"}, ValueError, "PrivPass must be text with a UTF-8"),
        ({"PrivPass": "nul-\0-inside-it"}, ValueError, "PrivPass must not contain a NUL"),
        ({"AuthPass": "short\u00e9"}, kestrum.SessionError, "shorter than 8 bytes"),
        ({"PrivPass": "short\u00e9"}, kestrum.SessionError, "shorter than 8 bytes"),
        ({"Timeout": "soon"}, ValueError, "Timeout must be an integer"),
    ],
)
def test_no_error_about_a_session_carries_a_pass_phrase(changes, error, message):
    options = dict(
        Version=3,
        DestHost="udp:127.0.0.1:9",
        SecName="u",
        SecLevel="authPriv",
        AuthPass="first-pass-phrase",
        PrivPass="second-pass-phrase",
    )
    options.update(changes)
    secrets = [options["AuthPass"], options["PrivPass"]]
    with pytest.raises(error, match=message) as caught:
        kestrum.Session(**options)
    shown = list(texts_reachable_from(caught.value))
    for secret in secrets:
        assert not any(secret in text or repr(secret)[1:-1] in text for text in shown), secret

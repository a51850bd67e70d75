"""SNMPv3 through TLS, DTLS and SSH under the Transport Security Model,
against peers that are not ours: TLS on Python's ssl module, DTLS on
Erlang/OTP's ssl application, SSH on OpenSSH's sshd, each in front of an
agent that answers with pysnmp's codec. Every operation, the ways of
verifying the agent, and the refusals, each in its own words."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading

import kestrum
import pytest
from dtls_agent import DtlsAgent, escript
from interrupted_request import run_interrupted
from ssh_agent import SshdAgent, make_key, sshd_available
from tls_agent import TlsAgent
from tsm_agent import SILENT, TsmEngine
from tunnel_pki import Pki

SYS_DESCR = "kestrum tunnel agent"
SILENT_OID = "." + ".".join(map(str, SILENT))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The identities of the tests: a CA for agents and clients, a rogue CA,
    agents and clients signed by them, and the faulty ones."""
    folder = tmp_path_factory.mktemp("pki")
    make = Pki(folder).make
    ids = {}
    ids["ca"] = make("ca", ca=True)
    ids["rogue-ca"] = make("rogue-ca", ca=True)
    ids["agent"] = make("agent", ids["ca"], hosts=("localhost", "127.0.0.1"))
    ids["rogue-agent"] = make("rogue-agent", ids["rogue-ca"], hosts=("localhost", "127.0.0.1"))
    ids["manager"] = make("manager", ids["ca"])
    ids["reader"] = make("reader", ids["ca"])
    ids["stranger"] = make("stranger", ids["rogue-ca"])
    ids["expired"] = make("expired", ids["ca"], expired=True)
    ids["folder"] = folder
    return ids


def names_of(pki):
    return {pki["manager"].fingerprint: "manager", pki["reader"].fingerprint: "reader"}


def start_agent(kind, pki, engine, identity="agent"):
    front = {"tls": TlsAgent, "dtls": DtlsAgent}[kind]
    if kind == "dtls" and escript() is None:
        pytest.skip("Erlang/OTP (erlang-base, erlang-ssl) is not installed")
    agent = pki[identity]
    return front(engine, agent.cert_file, agent.key_file, pki["ca"].cert_file, names_of(pki))


@pytest.fixture(scope="module")
def tls_agent(pki):
    with start_agent("tls", pki, TsmEngine({"manager": "rw", "reader": "ro"})) as agent:
        yield agent


@pytest.fixture(scope="module")
def dtls_agent(pki):
    with start_agent("dtls", pki, TsmEngine({"manager": "rw", "reader": "ro"})) as agent:
        yield agent


@pytest.fixture(scope="module")
def ssh_keys(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ssh-keys")
    return {name: make_key(folder / name) for name in ("manager", "stranger")}


@pytest.fixture(scope="module")
def ssh_agent(tmp_path_factory, ssh_keys):
    if not sshd_available():
        pytest.skip("OpenSSH's sshd (openssh-server) is not installed")
    with SshdAgent(tmp_path_factory.mktemp("sshd"), [ssh_keys["manager"]]) as agent:
        agent.client_key = ssh_keys["manager"]
        yield agent


@pytest.fixture(params=["tls", "dtls", "ssh"])
def tunnel_agent(request):
    """The TLS agent, the DTLS agent, then sshd."""
    return request.getfixturevalue(f"{request.param}_agent")


@pytest.fixture(params=["tls", "dtls"])
def cert_agent(request):
    """The agents that know us by our certificate: TLS, then DTLS."""
    return request.getfixturevalue(f"{request.param}_agent")


def options_for(agent, pki, **options):
    """The options of a session with the tunnel agent, as its tunnel needs them."""
    if not agent.peer.startswith("ssh:"):
        return tunnel_options(pki, **options)
    chosen = dict(
        Version=3,
        SecLevel="authPriv",
        SecName=agent.user,
        OurIdentity=str(agent.client_key),
        TrustCert=str(agent.known_hosts),
        Timeout=5_000_000,
        Retries=0,
    )
    chosen.update(options)
    return chosen


def tunnel_options(pki, identity="manager", **options):
    chosen = dict(
        Version=3,
        SecLevel="authPriv",
        SecName=identity,
        OurIdentity=str(pki[identity].cert_file),
        TrustCert=str(pki["ca"].cert_file),
        Timeout=2_000_000,
        Retries=0,
    )
    chosen.update(options)
    return chosen


def test_every_operation_goes_through_the_tunnel(pki, tunnel_agent, open_session):
    session = open_session(DestHost=tunnel_agent.peer, **options_for(tunnel_agent, pki))
    assert session.get("sysDescr.0") == (SYS_DESCR,)
    assert session.ErrorStr == ""
    varbinds = kestrum.VarList(kestrum.Varbind("sysDescr", "0"))
    assert session.getnext(varbinds) == ("4242",)
    assert varbinds[0].tag.startswith("sysUpTime")
    assert session.set(kestrum.Varbind("sysContact", "0", "noc@example.net", "OCTETSTR")) == 1
    assert session.get("sysContact.0") == ("noc@example.net",)
    bulk = kestrum.VarList(kestrum.Varbind("ifDescr"))
    assert session.getbulk(0, 3, bulk) == ("eth0", "eth1", "eth2")
    assert session.walk(kestrum.VarList(kestrum.Varbind("ifDescr"))) == tuple(
        f"eth{i}" for i in range(8)
    )
    assert session.bulkwalk(kestrum.VarList(kestrum.Varbind("ifDescr")), 3) == tuple(
        f"eth{i}" for i in range(8)
    )


def test_gather_refuses_tunnels_before_anything_is_sent(pki, tls_agent, open_session):
    session = open_session(DestHost=tls_agent.peer, **tunnel_options(pki))
    before = session.get("sysDescr.0")
    with pytest.raises(ValueError, match="gather does not run requests over tls yet"):
        kestrum.gather([(session, "get", kestrum.VarList("sysContact.0"))])
    assert session.get("sysDescr.0") == before  # the session works on, untouched


def test_answers_split_across_stream_pieces_are_put_together(pki, tls_agent, open_session):
    session = open_session(DestHost=tls_agent.peer, **tunnel_options(pki))
    tls_agent.split_answers = True
    try:
        assert session.walk(kestrum.VarList(kestrum.Varbind("ifDescr"))) == tuple(
            f"eth{i}" for i in range(8)
        )
    finally:
        tls_agent.split_answers = False


@pytest.mark.parametrize(
    "how",
    ["file", "sha256-name", "hash-byte", "bare-hex", "no-colons"],
)
def test_a_pinned_agent_needs_no_ca(pki, cert_agent, open_session, how):
    agent = pki["agent"]
    pin = {
        "file": str(agent.cert_file),
        "sha256-name": "SHA256:" + agent.fingerprint_text(),
        "hash-byte": "04:" + agent.fingerprint_text(),
        "bare-hex": agent.fingerprint_text().lower(),
        "no-colons": agent.fingerprint_text(""),
    }[how]
    # Neither the CA nor the host name is checked for a pinned agent.
    options = tunnel_options(
        pki, TheirIdentity=pin, TrustCert="", TheirHostname="not-the-agent.example"
    )
    session = open_session(DestHost=cert_agent.peer, **options)
    assert session.get("sysDescr.0") == (SYS_DESCR,)


def test_the_host_name_comes_from_the_peer_name_or_their_hostname(pki, tls_agent, open_session):
    by_name = open_session(DestHost=f"tls:localhost:{tls_agent.port}", **tunnel_options(pki))
    assert by_name.get("sysDescr.0") == (SYS_DESCR,)
    given = open_session(DestHost=tls_agent.peer, **tunnel_options(pki, TheirHostname="localhost"))
    assert given.get("sysDescr.0") == (SYS_DESCR,)


@pytest.fixture(params=["tls", "dtls"])
def agents(request, pki):
    """The agent of one tunnel, and a rogue one whose CA we do not trust."""
    kind = request.param
    with start_agent(kind, pki, TsmEngine({"manager": "rw"}), "rogue-agent") as rogue:
        yield request.getfixturevalue(f"{kind}_agent"), rogue


def alternatives(says):
    return says if isinstance(says, tuple) else (says,)


def test_refusals_say_what_was_wrong(pki, agents, tmp_path):
    tls_agent, rogue_agent = agents
    mismatched = tmp_path / "mismatched.crt"
    mismatched.write_bytes(
        pki["manager"].cert_file.read_bytes() + pki["reader"].key_file.read_bytes()
    )
    keyless = tmp_path / "keyless.crt"
    keyless.write_bytes(pki["manager"].cert_file.read_bytes())
    cases = [
        (
            "agent signed by a CA we do not trust",
            rogue_agent.peer,
            {},
            "is not signed by a CA we trust",
        ),
        (
            "wrong host name",
            tls_agent.peer,
            {"TheirHostname": "elsewhere.example"},
            "is not made out to",
        ),
        (
            "wrong pin",
            tls_agent.peer,
            {"TheirIdentity": "SHA256:" + pki["reader"].fingerprint_text()},
            "is not the one pinned by TheirIdentity",
        ),
        (
            "our certificate unknown to the agent",
            tls_agent.peer,
            {"OurIdentity": str(pki["stranger"].cert_file)},
            # The alert, or under TLS 1.3, when the agent's close outran it,
            # the close right after the handshake.
            ("refused our certificate", "may not take our certificate"),
        ),
        (
            "our certificate expired",
            tls_agent.peer,
            {"OurIdentity": str(pki["expired"].cert_file)},
            "our certificate expired on",
        ),
        (
            "key of another certificate",
            tls_agent.peer,
            {"OurIdentity": str(mismatched)},
            "does not belong to our certificate",
        ),
        (
            "no key at all",
            tls_agent.peer,
            {"OurIdentity": str(keyless)},
            "no private key for our certificate",
        ),
        (
            "no certificate of ours",
            tls_agent.peer,
            {"OurIdentity": ""},
            "needs our certificate (OurIdentity",
        ),
        (
            "unreadable trust file",
            tls_agent.peer,
            {"TrustCert": str(tmp_path / "none.crt")},
            "cannot read the trusted CA certificate",
        ),
        ("security level out of range", tls_agent.peer, {"SecLevel": 4}, None),
    ]
    for what, peer, options, says in cases:
        if says is None:
            with pytest.raises(ValueError):
                kestrum.Session(DestHost=peer, **tunnel_options(pki, **options))
            continue
        with pytest.raises(kestrum.SessionError) as refused:
            kestrum.Session(DestHost=peer, **tunnel_options(pki, **options))
        assert any(text in str(refused.value) for text in alternatives(says)), what


def test_our_certificate_by_fingerprint_from_the_certificate_folder(
    pki, tls_agent, open_session, tmp_path, monkeypatch
):
    certs = tmp_path / ".kestrum" / "tls" / "certs"
    private = tmp_path / ".kestrum" / "tls" / "private"
    certs.mkdir(parents=True)
    private.mkdir()
    (certs / "mine.crt").write_bytes(pki["manager"].cert_file.read_bytes())
    (private / "mine.key").write_bytes(pki["manager"].key_file.read_bytes())
    monkeypatch.setenv("HOME", str(tmp_path))
    session = open_session(
        DestHost=tls_agent.peer,
        **tunnel_options(pki, OurIdentity=pki["manager"].fingerprint_text()),
    )
    assert session.get("sysDescr.0") == (SYS_DESCR,)
    with pytest.raises(kestrum.SessionError, match="no certificate with the fingerprint"):
        kestrum.Session(
            DestHost=tls_agent.peer,
            **tunnel_options(pki, OurIdentity=pki["reader"].fingerprint_text()),
        )


def test_a_connection_the_agent_drops_between_requests_is_set_up_again(
    pki, tunnel_agent, open_session
):
    # A connection found broken while waiting costs a try: one retry.
    session = open_session(DestHost=tunnel_agent.peer, **options_for(tunnel_agent, pki, Retries=1))
    before = tunnel_agent.connections_seen
    tunnel_agent.drop_after_answer()
    assert session.get("sysDescr.0") == (SYS_DESCR,)
    assert session.get("sysContact.0")[0], session.ErrorStr
    assert session.ErrorStr == ""
    assert tunnel_agent.connections_seen == before + 1


def test_the_agent_refusals_end_the_request_with_their_names(pki, cert_agent, open_session):
    reader = open_session(DestHost=cert_agent.peer, **tunnel_options(pki, "reader"))
    assert reader.get("sysDescr.0") == (SYS_DESCR,)
    assert reader.set(kestrum.Varbind("sysContact", "0", "intruder", "OCTETSTR")) == 0
    assert "noAccess" in reader.ErrorStr
    elsewhere = open_session(DestHost=cert_agent.peer, **tunnel_options(pki, Context="nosuch"))
    assert elsewhere.get("sysDescr.0") == (None,)
    assert "snmpUnknownContexts" in elsewhere.ErrorStr


def test_inadequate_security_level_is_named(pki, open_session):
    with start_agent("tls", pki, TsmEngine({"manager": "rw"}, min_level=3)) as agent:
        with pytest.raises(kestrum.SessionError, match="snmpTsmInadequateSecurityLevels"):
            kestrum.Session(DestHost=agent.peer, **tunnel_options(pki, SecLevel="authNoPriv"))


def test_sessions_in_threads_each_keep_their_tunnel(pki, tunnel_agent):
    results = []
    errors = []

    def work():
        try:
            # Four handshakes at once, through a relay, under a sanitizer on
            # a busy machine: a generous time for each.
            options = options_for(tunnel_agent, pki, Timeout=10_000_000)
            with kestrum.Session(DestHost=tunnel_agent.peer, **options) as session:
                for _ in range(20):
                    results.append(session.get("sysDescr.0"))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert results == [(SYS_DESCR,)] * 80


def test_the_open_lets_other_threads_run_while_it_shakes_hands(pki):
    # A listener that takes the connection and never answers the handshake.
    silent = socket.create_server(("127.0.0.1", 0))
    accepted = threading.Event()
    outcome = []

    def hold():
        connection, _ = silent.accept()
        accepted.set()
        while connection.recv(4096):  # until the client gives up
            pass
        connection.close()

    def open_():
        try:
            kestrum.Session(
                DestHost=f"tls:127.0.0.1:{silent.getsockname()[1]}",
                **tunnel_options(pki, Timeout=2_000_000),
            )
        except kestrum.SessionError as error:
            outcome.append(str(error))

    holder = threading.Thread(target=hold)
    opener = threading.Thread(target=open_)
    holder.start()
    opener.start()
    # This thread runs while the open waits: it would not, were the open
    # holding the interpreter lock.
    assert accepted.wait(10)
    assert opener.is_alive()
    opener.join()
    holder.join()
    silent.close()
    assert outcome and "handshake" in outcome[0] and "timed out" in outcome[0]


def test_the_command_line_tool_opens_tunnels(pki, tls_agent):
    def run(*options):
        done = subprocess.run(
            [sys.executable, "-m", "kestrum", "get", "-v", "3", "-u", "manager", *options],
            capture_output=True,
            text=True,
            timeout=60,
        )
        return done.returncode, done.stdout, done.stderr

    manager = str(pki["manager"].cert_file)
    ca = str(pki["ca"].cert_file)
    status, out, err = run(
        "--local-cert",
        manager,
        "--trust-cert",
        ca,
        "--their-hostname",
        "localhost",
        tls_agent.peer,
        "sysDescr.0",
    )
    assert (status, err) == (0, "")
    assert SYS_DESCR in out
    status, out, err = run(
        "--local-cert",
        manager,
        "--peer-cert",
        pki["reader"].fingerprint_text(),
        tls_agent.peer,
        "sysDescr.0",
    )
    assert status != 0
    assert "is not the one pinned by TheirIdentity" in err


def test_sshd_host_key_pinned_or_known_and_the_login_refusals(ssh_agent, ssh_keys, pki, tmp_path):
    pinned = options_for(ssh_agent, pki, TrustCert="", TheirIdentity=ssh_agent.host_fingerprint)
    with kestrum.Session(DestHost=ssh_agent.peer, **pinned) as session:
        assert session.get("sysDescr.0") == (SYS_DESCR,)

    empty = tmp_path / "empty_known_hosts"
    empty.write_text("")
    changed = tmp_path / "changed_known_hosts"
    other = make_key(tmp_path / "other_host").with_suffix(".pub").read_text().split()
    changed.write_text(f"[127.0.0.1]:{ssh_agent.port} {other[0]} {other[1]}\n")
    wrong_pin = "SHA256:" + "A" * 43
    cases = [
        (
            "a key the agent does not know",
            {"OurIdentity": str(ssh_keys["stranger"])},
            "refused the SSH login of",
        ),
        ("no such key file", {"OurIdentity": str(tmp_path / "none")}, "does not exist"),
        ("an unknown host key", {"TrustCert": str(empty)}, "is unknown: it is not in"),
        ("a changed host key", {"TrustCert": str(changed)}, "has CHANGED"),
        ("no known_hosts file", {"TrustCert": str(tmp_path / "missing")}, "does not exist"),
        (
            "a wrong pinned host key",
            {"TrustCert": "", "TheirIdentity": wrong_pin},
            "is not the one pinned by TheirIdentity",
        ),
        ("no SSH user", {"SecName": ""}, "needs the SSH user"),
    ]
    for what, options, says in cases:
        with pytest.raises(kestrum.SessionError) as refused:
            kestrum.Session(DestHost=ssh_agent.peer, **options_for(ssh_agent, pki, **options))
        assert says in str(refused.value), what


def test_the_command_line_tool_logs_in_over_ssh(ssh_agent):
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "kestrum",
            "get",
            "-v",
            "3",
            "-u",
            ssh_agent.user,
            "--identity",
            str(ssh_agent.client_key),
            "--trust-cert",
            str(ssh_agent.known_hosts),
            ssh_agent.peer,
            "sysDescr.0",
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert SYS_DESCR in done.stdout


def test_with_tsm_use_prefix_the_security_name_carries_its_transport(ssh_agent, tmp_path):
    # The setting is read once per process at start-up: a process of its own.
    (tmp_path / "snmp.conf").write_text("tsmUsePrefix yes\n")
    script = f"""
import kestrum
options = dict(Version=3, SecLevel="authPriv", OurIdentity={str(ssh_agent.client_key)!r},
               TrustCert={str(ssh_agent.known_hosts)!r}, Timeout=5_000_000, Retries=0)
peer = {ssh_agent.peer!r}
session = kestrum.Session(DestHost=peer, SecName="ssh:" + {ssh_agent.user!r}, **options)
print(session.get("sysDescr.0")[0])
for name in ("tls:" + {ssh_agent.user!r}, {ssh_agent.user!r}):
    try:
        kestrum.Session(DestHost=peer, SecName=name, **options)
    except kestrum.SessionError as error:
        print(error)
"""
    done = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, KESTRUM_CONFPATH=str(tmp_path)),
    )
    lines = done.stdout.splitlines()
    assert lines[0] == SYS_DESCR, done.stderr
    assert "is for the tls transport, not ssh" in lines[1]
    assert "has no transport prefix" in lines[2]


@pytest.mark.parametrize("operation", ["get", "walk"])
def test_ctrl_c_stops_a_request_waiting_in_the_tunnel(pki, tunnel_agent, operation):
    # The agent never answers a request that names its silent object: a GET
    # of it, or the GETNEXT that would continue a walk after it.
    report = run_interrupted(
        tunnel_agent.peer,
        operation,
        oid=SILENT_OID,
        root=".1.3.6.1.4.1.99999",
        then=".1.3.6.1.2.1.1.1.0",
        session=options_for(tunnel_agent, pki, Timeout=10_000_000),
    )
    assert report["raised"] == "KeyboardInterrupt"
    assert report["delay"] < 3.0  # what is left of a 10 s time-out, uninterrupted
    assert report["error"][0] == "interrupted"
    if operation == "walk":
        assert report["gathered"] == ["the last answer"]
    assert report["then"] == [SYS_DESCR]  # the tunnel still carries the next request

"""The kestrum command-line tool, run as a separate process."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest
from scripted_responder import SET, MibView, octets, parse_oid

A = "1.3.6.1.4.1.99998.1"


def kestrum(*args, timeout=30):
    """Runs `python -m kestrum ARGS`; returns (exit status, stdout, stderr)."""
    done = subprocess.run(
        [sys.executable, "-m", "kestrum", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )
    return done.returncode, done.stdout, done.stderr


def test_get_prints_name_type_and_value(agent):
    status, out, err = kestrum(
        "get", "-v", "2c", "-c", "public", agent.peer, "sysDescr.0", "sysUpTime.0"
    )
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "sysDescr.0 = STRING: kestrum test agent",
        "sysUpTime.0 = Timeticks: 0:00:03.60",
    ]


@pytest.mark.parametrize(
    "option, name",
    [("-On", ".1.3.6.1.2.1.1.5.0"), ("-Of", ".iso.org.dod.internet.mgmt.mib-2.system.sysName.0")],
)
def test_name_formats(agent, option, name):
    status, out, _ = kestrum("get", option, agent.peer, "sysName.0")
    assert status == 0 and out == f"{name} = STRING: testbox\n"


def test_missing_instance_is_said_in_words(agent):
    _, out, _ = kestrum("get", agent.peer, "sysDescr.7")
    assert out == "sysDescr.7 = No Such Instance currently exists at this OID\n"


@pytest.mark.parametrize("command", ["walk", "bulkwalk"])
def test_walks_print_the_subtree(agent, command):
    status, out, _ = kestrum(command, "-Cr", "3", agent.peer, "ifDescr", "ifAdminStatus")
    assert status == 0
    assert sorted(out.splitlines()) == [
        "ifAdminStatus.1 = INTEGER: up",
        "ifAdminStatus.2 = INTEGER: down",
        "ifDescr.1 = STRING: eth0",
        "ifDescr.2 = STRING: eth1",
    ]


def test_snmpv1_walk(agent):
    status, out, _ = kestrum("bulkwalk", "-v", "1", agent.peer, "system")
    assert status == 0 and len(out.splitlines()) == 7


def test_getbulk_with_non_repeaters(agent):
    status, out, _ = kestrum("getbulk", "-Cn1", "-Cr2", agent.peer, "sysDescr", "ifDescr")
    assert status == 0
    assert out.splitlines() == [
        "sysDescr.0 = STRING: kestrum test agent",
        "ifDescr.1 = STRING: eth0",
        "ifDescr.2 = STRING: eth1",
    ]


def test_walk_prints_as_the_answers_arrive(responder):
    # Two objects, then an agent that goes quiet: the rows must be out while
    # the tool still waits for the third answer.
    view = MibView({f"{A}.1": octets("first"), f"{A}.2": octets("second")})

    def handler(request):
        if request.oids[0] == parse_oid(f"{A}.2"):
            return None
        return view(request)

    running = responder(handler)
    tool = subprocess.Popen(
        [sys.executable, "-m", "kestrum", "walk", "-t", "5", "-r", "0", running.peer, f".{A}"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        first = tool.stdout.readline()
        assert tool.poll() is None, "the tool finished before the agent went quiet"
        assert first.endswith("= STRING: first\n")
    finally:
        tool.kill()
        tool.communicate()


def test_set_sends_each_type(responder):
    def handler(request):
        return request.echo()

    running = responder(handler)
    status, out, err = kestrum(
        "set",
        running.peer,
        f".{A}.1",
        "x",
        "00ff10",
        f".{A}.2",
        "i",
        "-7",
        f".{A}.3",
        "a",
        "10.1.2.3",
        f".{A}.4",
        "b",
        "0 9",
        f".{A}.5",
        "s",
        "text",
    )
    assert status == 0, err
    request = next(r for r in running.requests if r.pdu_type == SET)
    values = [value for _, value in request.varbinds]
    assert values == [
        (0x04, b"\x00\xff\x10"),
        (0x02, b"\xf9"),
        (0x40, bytes([10, 1, 2, 3])),
        (0x04, b"\x80\x40"),
        (0x04, b"text"),
    ]


def test_agent_error_names_the_failed_object(responder):
    running = responder(lambda request: request.echo(error_status=17, error_index=1))
    status, _, err = kestrum("set", running.peer, "sysContact.0", "s", "me")
    assert status == 1
    assert "notWritable" in err and "Failed object: sysContact.0" in err


def test_time_out(responder):
    running = responder(lambda request: None)
    started = time.monotonic()
    status, out, err = kestrum("get", "-t", "0.2", "-r", "1", running.peer, "sysDescr.0")
    assert (status, out) == (1, "")
    assert err.startswith("Timeout: no response from")
    assert time.monotonic() - started < 20


@pytest.mark.parametrize(
    "args, message",
    [
        (["get", "127.0.0.1", "noSuchLabelAnywhere.0"], "noSuchLabelAnywhere"),
        (["set", "127.0.0.1", "sysContact.0", "q", "x"], "unknown value type 'q'"),
        (["set", "127.0.0.1", "sysContact.0", "s"], "OID TYPE VALUE triples"),
        (["set", "127.0.0.1", "sysContact.0", "x", "zz"], "bad value 'zz'"),
    ],
)
def test_bad_input(args, message):
    status, out, err = kestrum(*args)
    assert status == 2 and out == ""
    assert message in err


def test_help_explains_the_options():
    status, out, _ = kestrum("walk", "--help")
    assert status == 0
    for option in ("-v", "-c", "-u", "-l", "-a", "-A", "-x", "-X", "-n", "-e", "-E", "-t", "-r"):
        assert f"{option} " in out
    assert "-On" in out and "-Cr" in out


@pytest.fixture(scope="module")
def v3_agent():
    from agent_data import PUBLIC
    from snmpsim_agent import SnmpsimAgent

    user = {
        "user": "cli-user",
        "auth_proto": "SHA",
        "auth_key": "cli-auth-pass",
        "priv_proto": "AES",
        "priv_key": "cli-priv-pass",
    }
    with SnmpsimAgent({"public": PUBLIC}, v3_users=[user]) as running:
        yield running


V3_OPTIONS = ["-v", "3", "-u", "cli-user", "-l", "authPriv", "-a", "SHA", "-A", "cli-auth-pass"]
V3_OPTIONS += ["-x", "AES", "-X", "cli-priv-pass"]


@pytest.mark.parametrize("command", ["get", "walk", "bulkwalk"])
def test_snmpv3_auth_priv(v3_agent, command):
    oid = "sysName.0" if command == "get" else "sysName"
    status, out, err = kestrum(command, *V3_OPTIONS, v3_agent.peer, oid)
    assert (status, err) == (0, "")
    assert out == "sysName.0 = STRING: testbox\n"


def test_snmpv3_with_engine_ids_and_context(v3_agent):
    engine = v3_agent.engine_id.hex()
    options = [*V3_OPTIONS, "-e", engine, "-E", engine, "-n", ""]
    status, out, _ = kestrum("get", *options, v3_agent.peer, "sysDescr.0")
    assert status == 0 and out == "sysDescr.0 = STRING: kestrum test agent\n"


def test_snmpv3_wrong_pass_phrase_is_reported(v3_agent):
    options = [o if o != "cli-auth-pass" else "not-the-pass" for o in V3_OPTIONS]
    status, out, err = kestrum("get", "-t", "0.5", "-r", "0", *options, v3_agent.peer, "sysName.0")
    assert status == 1 and out == ""
    assert err.strip()

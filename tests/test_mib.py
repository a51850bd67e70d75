"""Looking names up in the MIB tree: kestrum.mib, `kestrum mib show` and
`kestrum mib paths`, and what an unknown name's error says."""

from __future__ import annotations

import importlib.metadata
import os
import re
import subprocess
import sys

import kestrum
import kestrum.mib
import pytest
from conftest import IETF_MIBS, TEST_MIBS
from scripted_responder import octets, parse_oid


def kestrum_cli(*args, env_extra=None):
    done = subprocess.run(
        [sys.executable, "-m", "kestrum", *args],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, **(env_extra or {})),
    )
    return done.returncode, done.stdout, done.stderr


SYS_DESCR_0 = "1.3.6.1.2.1.1.1.0"


# A lookup resolves a name as a request does: the OID it gives is the one a
# request with the same name and best-guess mode sends.
@pytest.mark.parametrize(
    ("name", "best_guess", "oid"),
    [
        ("sysDescr.0", 0, SYS_DESCR_0),
        ("sysDescr", 0, "1.3.6.1.2.1.1.1"),
        (".1.3.6.1.2.1.1.1.0", 0, SYS_DESCR_0),
        ("SNMPv2-MIB::sysDescr.0", 0, SYS_DESCR_0),
        (".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", 0, SYS_DESCR_0),
        ("ipAdEntIfIndex.10.0.0.1", 0, "1.3.6.1.2.1.4.20.1.2.10.0.0.1"),
        ("sysDesc.0", 1, SYS_DESCR_0),  # a regular expression over the labels
        ("^ifAdminStat", 1, "1.3.6.1.2.1.2.2.1.7"),
        ("sysDescr.0", 2, SYS_DESCR_0),  # looked up directly
        ("RFC1213-MIB::ifDescr.3", 2, "1.3.6.1.2.1.2.2.1.2.3"),
        ("1.3.6.1.2.1.1.1.0", 1, SYS_DESCR_0),  # numbers skip the search
    ],
)
def test_lookup_gives_the_oid_a_request_sends(responder_session, name, best_guess, oid):
    found = kestrum.mib.lookup(name, best_guess)
    assert found is not None and found.oid_text == "." + oid

    def echo(request):
        return request.reply([(o, octets("v")) for o in request.oids])

    session, running = responder_session(echo, BestGuess=best_guess)
    assert session.get(kestrum.VarList(kestrum.Varbind(name))) == ("v",)
    assert running.requests[0].oids == [parse_oid(oid)]


@pytest.mark.parametrize(
    ("name", "best_guess"),
    [
        ("kestrumNoSuchLabel", 0),
        ("no.such.path", 0),
        ("KESTRUM-NO-SUCH-MIB::sysDescr", 0),
        ("kestrumNoSuch", 2),
        ("^kestrumNoSuch$", 1),
        ("1.3.6.4294967296", 0),
    ],
)
def test_unknown_names_give_none(name, best_guess):
    assert kestrum.mib.lookup(name, best_guess) is None


def test_lookup_refuses_what_is_no_name():
    for bad in ("", None, 5):
        with pytest.raises(ValueError):
            kestrum.mib.lookup(bad)


def test_names_and_definition_of_a_scalar_instance():
    found = kestrum.mib.lookup("sysDescr.0")
    assert (found.short_name, found.full_name, found.module_name) == (
        "sysDescr.0",
        ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0",
        "SNMPv2-MIB::sysDescr.0",
    )
    assert found.instance == (0,)
    assert (found.kind, found.syntax, found.base_type, found.display_hint) == (
        "scalar",
        "DisplayString",
        "OCTET STRING",
        "255a",
    )
    assert (found.access, found.status) == ("read-only", "current")


def test_definitions_of_table_parts():
    admin = kestrum.mib.lookup("ifAdminStatus")
    assert admin.kind == "column" and admin.access == "read-write"
    assert admin.enums == ((1, "up"), (2, "down"), (3, "testing"))
    entry = kestrum.mib.lookup("ifEntry")
    assert (entry.kind, entry.indexes, entry.module) == ("row", ("ifIndex",), "RFC1213-MIB")
    assert kestrum.mib.lookup("ifTable").kind == "table"


def test_an_oid_below_the_known_names_keeps_its_numbers():
    found = kestrum.mib.lookup(".1.3.6.1.4.1.99999.7.1")
    assert found.labels[-1] == "enterprises" and found.instance == (99999, 7, 1)
    assert found.short_name == "enterprises.99999.7.1"
    assert kestrum.mib.lookup(".5.1").known is False


def test_show_prints_names_and_definition():
    status, out, err = kestrum_cli("mib", "show", "ifAdminStatus.2")
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "ifAdminStatus.2",
        "  OID:       .1.3.6.1.2.1.2.2.1.7.2",
        "  full name: .iso.org.dod.internet.mgmt.mib-2.interfaces.ifTable.ifEntry.ifAdminStatus.2",
        "  module:    RFC1213-MIB::ifAdminStatus.2",
        "  instance:  2",
        "  kind:      column",
        "  syntax:    INTEGER",
        "  values:    up(1), down(2), testing(3)",
        "  access:    read-write",
        "  status:    mandatory",
    ]


@pytest.mark.parametrize(
    ("options", "printed"),
    [
        (["-On", "sysDescr.0"], ".1.3.6.1.2.1.1.1.0"),
        (["-Of", "sysDescr.0"], ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0"),
        (["-On", "-b", "1", "sysDesc.0"], ".1.3.6.1.2.1.1.1.0"),
        (
            ["-Of", "-b", "2", "SNMPv2-MIB::sysName"],
            ".iso.org.dod.internet.mgmt.mib-2.system.sysName",
        ),
    ],
)
def test_show_prints_one_name_when_asked(options, printed):
    assert kestrum_cli("mib", "show", *options) == (0, printed + "\n", "")


def test_show_of_an_unknown_name_says_what_is_loaded_from_where():
    status, out, err = kestrum_cli("mib", "show", "-On", "sysDescr.0", "kestrumNoSuchLabel.0")
    assert (status, out) == (2, ".1.3.6.1.2.1.1.1.0\n")
    count = len(kestrum.mib.report().loaded)
    assert err.startswith(
        f"kestrum: unknown object: kestrumNoSuchLabel.0 ({count} MIB modules are loaded,"
        f" from {IETF_MIBS}:{TEST_MIBS}; set MIBDIRS and MIBS"
    )


def test_an_unknown_name_in_a_request_command_says_it_too(agent):
    status, _, err = kestrum_cli("get", agent.peer, "kestrumNoSuchLabel.0")
    assert status == 2
    assert "unknown object: kestrumNoSuchLabel.0" in err and "MIB modules are loaded" in err
    status, _, err = kestrum_cli("walk", agent.peer, "kestrumNoSuchLabel")
    assert status == 2 and "MIB modules are loaded, from" in err


def test_paths_tells_folders_modules_and_failures():
    status, out, err = kestrum_cli(
        "mib",
        "paths",
        "-m",
        "SNMPv2-MIB:KESTRUM-TEST-MIB:KESTRUM-NOWHERE-MIB:KESTRUM-BROKEN-MIB",
        "-M",
        f"{IETF_MIBS}:{TEST_MIBS}",
    )
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:3] == ["MIB folders, searched in this order:", f"  {IETF_MIBS}", f"  {TEST_MIBS}"]
    for module, path in [
        ("SNMPv2-MIB", f"{IETF_MIBS}/SNMPv2-MIB.mib"),
        ("KESTRUM-TEST-MIB", f"{TEST_MIBS}/kestrum-test.txt"),
    ]:
        assert re.search(rf"^  {module} +{re.escape(path)}$", out, re.M), module
    assert "  KESTRUM-NOWHERE-MIB: not found in the MIB folders" in lines
    assert any("KESTRUM-BROKEN-MIB.mib:22: MIB module KESTRUM-BROKEN-MIB" in line for line in lines)


def test_the_load_report_of_the_package():
    report = kestrum.mib.report()
    assert report.folders[:2] == (IETF_MIBS, TEST_MIBS)
    assert ("KESTRUM-TEST-MIB", f"{TEST_MIBS}/kestrum-test.txt") in report.loaded
    assert report.folders_used == (IETF_MIBS, TEST_MIBS)


def test_version_comes_from_one_place():
    assert kestrum_cli("--version") == (0, f"kestrum {kestrum.__version__}\n", "")
    assert importlib.metadata.version("kestrum") == kestrum.__version__

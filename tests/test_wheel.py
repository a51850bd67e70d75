"""What a wheel carries: the IETF MIB modules, so that standard names resolve
with no MIB settings at all, and its own copies of the libraries the modules
link. These run against an installed wheel (scripts/test_wheel.sh); a build
from the source tree carries neither, and they are skipped there."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import kestrum
import pytest
from agent_data import SYSTEM, snmprec
from snmpsim_agent import SnmpsimAgent

PACKAGE = Path(kestrum.__file__).resolve().parent
PACKAGE_MIBS = PACKAGE / "mibs"
PACKAGE_LIBS = PACKAGE.parent / "kestrum.libs"
# The libraries the wheel carries copies of; no system copy may be loaded.
BUNDLED = ("libcrypto", "libssl", "libsmi", "libssh")

if not PACKAGE_LIBS.is_dir():
    if os.environ.get("KESTRUM_EXPECT_WHEEL"):
        raise RuntimeError(f"kestrum at {PACKAGE} is not installed from a repaired wheel")
    pytest.skip(
        "kestrum is built from the source tree, not installed from a wheel", allow_module_level=True
    )


def bare_environment(tmp_path) -> dict[str, str]:
    """The environment of a machine with no MIB settings and no configuration."""
    env = {k: v for k, v in os.environ.items() if k not in ("MIBDIRS", "MIBS")}
    env["HOME"] = str(tmp_path)
    env["KESTRUM_CONFPATH"] = str(tmp_path)
    return env


def run(args, env, timeout=60):
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def test_standard_names_resolve_with_no_mib_settings(tmp_path, agent):
    env = bare_environment(tmp_path)
    kestrum_cli = [sys.executable, "-m", "kestrum"]
    status, out, err = run(
        [*kestrum_cli, "mib", "show", "-On", "sysDescr.0", "ifDescr.1", "ipAdEntAddr"], env
    )
    assert (status, err) == (0, "")
    assert out.split() == [".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.2.2.1.2.1", ".1.3.6.1.2.1.4.20.1.1"]

    status, out, err = run([*kestrum_cli, "get", agent.peer, "sysDescr.0", "ifDescr.1"], env)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "sysDescr.0 = STRING: kestrum test agent",
        "ifDescr.1 = STRING: eth0",
    ]

    # The package's folder comes after the user's and the system's.
    status, out, _ = run([*kestrum_cli, "mib", "paths"], env)
    folders = out.split("\n\n")[0].splitlines()[1:]
    assert folders[0].split()[0] == f"{tmp_path}/.kestrum/mibs"
    assert folders[-1].split()[0] == str(PACKAGE_MIBS)
    assert re.search(rf"^  RFC1213-MIB +{re.escape(str(PACKAGE_MIBS))}/RFC1213-MIB.mib$", out, re.M)


def test_the_licences_of_what_it_carries_are_in_it():
    import importlib.metadata

    distribution = importlib.metadata.distribution("kestrum")
    files = {str(f) for f in distribution.files or []}
    licences = {f.split("/licenses/", 1)[1] for f in files if "/licenses/" in f}
    assert {"LICENSE", "mibs/erlang-snmp.copyright"} <= licences
    # Every Debian package that a carried library came from, by the SBOM.
    sbom = next(f for f in distribution.files if str(f).endswith(".cdx.json"))
    packages = {
        c["name"] for c in json.loads(sbom.read_text())["components"] if "pkg:deb/" in c["purl"]
    }
    assert packages
    for package in packages:
        assert f"libraries/{package}.copyright" in licences, package


@pytest.fixture(scope="module")
def des_agent():
    data = snmprec([(f"{SYSTEM}.1.0", 4, "kestrum des agent")])
    user = {
        "user": "sha-des",
        "auth_proto": "SHA",
        "auth_key": "auth-pass-phrase",
        "priv_proto": "DES",
        "priv_key": "priv-pass-phrase",
    }
    with SnmpsimAgent({"public": data}, v3_users=[user]) as running:
        yield running


def test_only_the_wheels_own_libraries_are_loaded_and_des_works(tmp_path, des_agent):
    # Single DES comes from OpenSSL's legacy provider, which is loaded by its
    # path at run time: the wheel's copy, built for the OpenSSL it carries.
    code = textwrap.dedent(
        f"""
        import kestrum
        s = kestrum.Session(DestHost={des_agent.peer!r}, Version=3, SecName="sha-des",
                            SecLevel="authPriv", AuthProto="SHA", AuthPass="auth-pass-phrase",
                            PrivProto="DES", PrivPass="priv-pass-phrase", Timeout=2000000)
        print(s.get(kestrum.VarList("sysDescr.0")), s.ErrorStr)
        import kestrum.mib
        kestrum.mib.lookup("sysDescr")
        for line in open("/proc/self/maps"):
            path = line.split()[-1]
            if ".so" in path:
                print(path)
        """
    )
    status, out, err = run([sys.executable, "-c", code], bare_environment(tmp_path))
    assert status == 0, err
    first, *mapped = out.splitlines()
    assert first == "('kestrum des agent',) "
    mapped = set(mapped)
    ours = {p for p in mapped if Path(p).name.startswith(BUNDLED)}
    assert ours and all(Path(p).parent in (PACKAGE_LIBS, PACKAGE / "ossl-modules") for p in ours), (
        ours
    )
    assert str(PACKAGE / "ossl-modules" / "legacy.so") in mapped

"""Shared set-up of the Python suites.

The MIB search path and module list are set here, before any test opens the
first session (the library reads them once, at start-up): the IETF modules
and our own test modules. The test agents are importable as top-level
modules (snmpsim_agent, scripted_responder).
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
IETF_MIBS = os.environ.get("KESTRUM_IETF_MIBS", "/var/cache/kestrum/ietf-mibs")
TEST_MIBS = str(TESTS / "mibs")
MIB_MODULES = "SNMPv2-MIB:RFC1213-MIB:SNMP-FRAMEWORK-MIB:SNMP-USER-BASED-SM-MIB:KESTRUM-TEST-MIB"

os.environ["MIBDIRS"] = f"{IETF_MIBS}:{TEST_MIBS}"
os.environ["MIBS"] = MIB_MODULES
# No configuration of the machine's own may change what the tests see.
os.environ["KESTRUM_CONFPATH"] = tempfile.mkdtemp(prefix="kestrum-conf-")

for path in (TESTS, TESTS / "agents"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import kestrum  # noqa: E402
from agent_data import LINUX, PUBLIC  # noqa: E402
from scripted_responder import ScriptedResponder  # noqa: E402
from snmpsim_agent import SnmpsimAgent  # noqa: E402


@pytest.fixture(scope="session")
def agent():
    """snmpsim on 127.0.0.1 serving tests/agent_data.py as community "public",
    and a Linux host's load averages with Opaque-wrapped values as "linux"."""
    with SnmpsimAgent({"public": PUBLIC, "linux": LINUX}) as running:
        yield running


@pytest.fixture
def verbose():
    """Switches the module's messages on for one test."""
    kestrum.verbose = 1
    yield
    kestrum.verbose = 0


@pytest.fixture
def open_session():
    """Opens sessions and closes them when the test ends."""
    sessions = []

    def open_(**options):
        session = kestrum.Session(**options)
        sessions.append(session)
        return session

    yield open_
    for session in sessions:
        session.close()


@pytest.fixture
def agent_session(agent, open_session):
    """An SNMPv2c session with the snmpsim agent."""
    return open_session(DestHost=agent.peer, Community="public", Timeout=2_000_000, Retries=1)


@pytest.fixture
def responder():
    """Starts a scripted responder with the given handler; stopped at the end.
    Any exception its handler raised fails the test."""
    started = []

    def start(handler, **options):
        running = ScriptedResponder(handler, **options).start()
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()
    errors = [e for r in started for e in r.errors]
    if errors:
        raise errors[0]


@pytest.fixture
def responder_session(responder, open_session):
    """A session with a scripted responder: responder_session(handler, **options)
    returns (session, responder). Short time-out, no retries."""

    def start(handler, **options):
        running = responder(handler)
        options.setdefault("Timeout", 300_000)
        options.setdefault("Retries", 0)
        session = open_session(DestHost=running.peer, **options)
        return session, running

    return start

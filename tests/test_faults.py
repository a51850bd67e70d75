"""Requests through a bad network path: a relay in front of the snmpsim agent
drops 30 % of the datagrams in each direction and duplicates, delays and
reorders a share of the rest. Every GET, walk and bulk walk must end with
the values the agent holds, or with a time-out that keeps only values it
got right; never with a wrong value, and never later than its exchanges
allow.

The bound checked: every message is sent at most Retries + 1 times (a
retry keeps its request id), and a request of n exchanges ends within
n x Timeout x (Retries + 1), plus SLACK for the work around the waits."""

from __future__ import annotations

import time
from collections import Counter

import kestrum
import pytest
from udp_fault_relay import UdpFaultRelay

TIMEOUT = 0.05  # seconds: snmpsim answers on loopback within a few milliseconds
RETRIES = 4
SLACK = 0.5
SEED = 20

GET_NAMES = ["sysDescr.0", "sysUpTime.0", "ifDescr.1", "ifDescr.2", "ipAdEntNetMask.10.0.0.1"]
WALK_ROOTS = ["system", "ifDescr"]
BULK_ROOTS = ["system", "ifTable"]


def results(varlist):
    return [(vb.tag, vb.iid, vb.type, vb.val) for vb in varlist]


@pytest.fixture(scope="module")
def truth(agent):
    """What the agent answers on a clean path."""
    with kestrum.Session(DestHost=agent.peer, Timeout=2_000_000, Retries=1) as session:
        get = kestrum.VarList(*GET_NAMES)
        walk, bulk = kestrum.VarList(*WALK_ROOTS), kestrum.VarList(*BULK_ROOTS)
        values = session.get(get), session.walk(walk), session.bulkwalk(bulk, 5)
        assert session.ErrorStr == "" and None not in values[0]
        return {
            "get": (values[0], results(get)),
            "walk": (values[1], results(walk)),
            "bulkwalk": (values[2], results(bulk)),
        }


@pytest.fixture(scope="module")
def relay(agent):
    with UdpFaultRelay((agent.host, agent.port), seed=SEED, drop=0.3) as running:
        yield running
    assert not running.errors, running.errors


def request(session, operation):
    if operation == "get":
        varlist = kestrum.VarList(*GET_NAMES)
        return session.get(varlist), varlist
    if operation == "walk":
        varlist = kestrum.VarList(*WALK_ROOTS)
        return session.walk(varlist), varlist
    varlist = kestrum.VarList(*BULK_ROOTS)
    return session.bulkwalk(varlist, 5), varlist


@pytest.mark.parametrize("operation", ["get", "walk", "bulkwalk"])
def test_requests_through_a_lossy_path_end_right_or_time_out(relay, truth, operation):
    session = kestrum.Session(DestHost=relay.peer, Timeout=int(TIMEOUT * 1e6), Retries=RETRIES)
    right_values, right_results = truth[operation]
    outcomes = Counter()
    for _ in range(12):
        sent_before = len(relay.requests)
        start = time.monotonic()
        values, varlist = request(session, operation)
        elapsed = time.monotonic() - start
        sends = Counter(relay.requests_since(sent_before))

        assert max(sends.values()) <= RETRIES + 1, sends
        assert elapsed <= len(sends) * TIMEOUT * (RETRIES + 1) + SLACK, (elapsed, sends)
        if session.ErrorStr == "":
            assert values == right_values
            assert results(varlist) == right_results
            outcomes["right"] += 1
        else:
            assert session.ErrorStr == "timeout"
            if operation == "get":
                assert values == (None,) * len(GET_NAMES)
                assert [vb.val for vb in varlist] == [None] * len(GET_NAMES)
            else:  # what the walk got before the time-out, all of it right
                assert values == right_values[: len(values)]
                assert results(varlist) == right_results[: len(varlist)]
            outcomes["timeout"] += 1
    session.close()
    assert outcomes["right"] > 0, outcomes
    # The path did make every kind of fault, in both directions.
    kinds = {kind.split()[0] for kind in relay.faults}
    assert kinds == {"dropped", "duplicated", "delayed", "reordered"}, relay.faults

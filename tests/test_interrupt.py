"""Ctrl-C during a request: a SIGINT stops a GET, GETBULK, SET, walk or bulk
walk that waits for a slow or silent agent, over UDP and TCP, with the
exception the Python handler raises; a walk keeps what it gathered, and the
session works afterwards.

Each case runs in a process of its own (tests/interrupted_request.py), which
sends itself the signal while the request waits. The bounds on how soon the
exception comes are far above what it takes (bench/interrupt_latency.py
measures that) and far below what the request would last uninterrupted.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from interrupted_request import run_interrupted as interrupted
from slow_agent import (
    LATE_OID,
    NEXT_OID,
    NEXT_VALUE,
    QUICK_VALUE,
    SLOW_DELAY,
    row_value,
    slow_agent,
)

RELAY = Path(__file__).resolve().parent / "agents" / "tcp_relay.py"
# Far above the time the exception takes, far below the request's own
# length (a 10 s time-out; a walk of 3,000 rows at 0.1 s each).
SOON = 3.0


def start_relay(target_port: int, folder: Path) -> tuple[subprocess.Popen, str]:
    """tests/agents/tcp_relay.py in a process of its own, without the
    sanitizer run-times preloaded for our module; its peer name."""
    port_file = folder / "relay-port"
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    relay = subprocess.Popen(
        [
            sys.executable,
            str(RELAY),
            "--target-port",
            str(target_port),
            "--port-file",
            str(port_file),
        ],
        env=environment,
    )
    deadline = time.monotonic() + 30
    while not port_file.exists():
        assert relay.poll() is None and time.monotonic() < deadline, "the TCP relay did not start"
        time.sleep(0.05)
    return relay, f"tcp:127.0.0.1:{port_file.read_text().strip()}"


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    """The slow agent over UDP, and through a TCP relay."""
    agent = slow_agent().start()
    relay, relay_peer = start_relay(agent.port, tmp_path_factory.mktemp("relay"))
    yield {"udp": agent.peer, "tcp": relay_peer}
    relay.terminate()
    relay.wait(10)
    agent.stop()
    if agent.errors:
        raise agent.errors[0]


OPERATIONS = ["get", "getbulk", "set", "walk", "bulkwalk"]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_sigint_stops_the_request_and_the_session_goes_on(peers, transport, operation):
    report = interrupted(peers[transport], operation)
    assert report["raised"] == "KeyboardInterrupt"
    assert report["delay"] < SOON
    message, number, index = report["error"]
    assert (message, number) == ("interrupted", 0)
    assert index < 0  # the library's own error code
    gathered = report["gathered"]
    if operation in ("walk", "bulkwalk"):
        # The rows answered before the signal, in order, none lost.
        assert len(gathered) >= 1
        assert gathered == [row_value(n) for n in range(1, len(gathered) + 1)]
        assert len(gathered) <= 0.75 / SLOW_DELAY * (5 if operation == "bulkwalk" else 1) + 5
    else:
        assert gathered == ["x" if operation == "set" else None]
    assert report["then"] == [QUICK_VALUE]


@pytest.mark.parametrize(
    ("transport", "operation"), [("udp", "get"), ("udp", "bulkwalk"), ("tcp", "walk")]
)
def test_a_signal_that_another_thread_receives_stops_the_request_too(peers, transport, operation):
    # The waiting thread is not woken by the signal: it finds it at its next check.
    report = interrupted(peers[transport], operation, sender="thread")
    assert report["raised"] == "KeyboardInterrupt"
    assert report["delay"] < SOON
    assert report["then"] == [QUICK_VALUE]


@pytest.mark.parametrize("operation", ["get", "walk"])
def test_a_handler_that_raises_stops_the_request_with_its_exception(peers, operation):
    report = interrupted(peers["udp"], operation, handler="raising")
    assert report["raised"] == "Stopped"
    assert report["delay"] < SOON
    assert report["error"][0] == "interrupted"


def test_a_handler_that_does_not_raise_runs_during_the_wait(peers):
    # The request goes on to its own end.
    report = interrupted(peers["udp"], "get", handler="quiet", after=0.2, timeout=2.0)
    assert report["raised"] is None
    assert report["error"][0] == "timeout"
    assert report["duration"] >= 1.9
    assert report["handled_after"] < 1.0  # not only once the request was over


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_the_late_answer_of_an_interrupted_request_is_not_taken_for_the_next(peers, transport):
    # The interrupted GET's answer arrives while the next GET waits for its own.
    report = interrupted(peers[transport], "get", oid=LATE_OID, after=0.2, then=NEXT_OID)
    assert report["raised"] == "KeyboardInterrupt"
    assert report["then"] == [NEXT_VALUE]


@pytest.mark.parametrize("form", ["gather", "handed"])
@pytest.mark.parametrize("operation", ["get", "bulkwalk"])
def test_sigint_stops_gather_and_keeps_what_it_gathered(peers, operation, form):
    report = interrupted(peers["udp"], f"{form}-{operation}")
    assert report["raised"] == "KeyboardInterrupt"
    assert report["delay"] < SOON
    assert "interrupted" in report["error"][0]
    gathered = report["gathered"]
    if operation == "bulkwalk":
        assert len(gathered) >= 1
        assert gathered == [row_value(n) for n in range(1, len(gathered) + 1)]
    else:
        assert gathered == [None]
    assert report["then"] == [QUICK_VALUE]

"""A request stopped by a signal, in a process of its own.

Started by tests/test_interrupt.py and bench/interrupt_latency.py with one
JSON argument:

    {"peer": "udp:127.0.0.1:PORT", "operation": "get", "after": 0.5,
     "sender": "process", "handler": "default", "timeout": 10.0,
     "oid": SILENT_OID, "then": QUICK_OID, "root": SLOW_ROOT, "session": {}}

It opens a session with the peer, starts the operation on objects of
slow_agent.py (a walk of its slow table, or of `root`; a GET, GETBULK or
SET of `oid`, by default the silent object), with the session's options
`session` besides, and after `after` seconds a thread sends
SIGINT: to the process (`sender` "process", which the kernel hands to the
waiting main thread) or to the sending thread alone ("thread", so that the
main thread learns of it without being woken by the signal). `handler`:
"default" (KeyboardInterrupt), "raising" (a handler that raises an
exception of its own) or "quiet" (a handler that only notes the signal).

Prints one JSON line: what the request raised (its class name, or null)
and how long after the signal, what the session and the variable list held
then, and the answer to a GET of `then` (by default a quick object) made
right after on the same session.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "agents"))

import kestrum  # noqa: E402
from slow_agent import QUICK_OID, SILENT_OID, SLOW_ROOT  # noqa: E402


class Stopped(Exception):
    """What the "raising" handler raises."""


def varlist_for(operation: str, oid: str, root: str) -> kestrum.VarList:
    if operation.endswith("walk"):
        return kestrum.VarList(kestrum.Varbind(root))
    if operation == "set":
        return kestrum.VarList(kestrum.Varbind(oid, val="x", type="OCTETSTR"))
    return kestrum.VarList(kestrum.Varbind(oid))


def run(session: kestrum.Session, operation: str, varlist: kestrum.VarList):
    if operation == "get":
        return session.get(varlist)
    if operation == "getbulk":
        return session.getbulk(0, 10, varlist)
    if operation == "set":
        return session.set(varlist)
    if operation == "walk":
        return session.walk(varlist)
    if operation == "bulkwalk":
        return session.bulkwalk(varlist, 5)
    if operation.startswith(("gather-", "handed-")):
        form, single = operation.split("-", 1)
        options = {"maxrepetitions": 5} if single == "bulkwalk" else {}
        if form == "handed":  # each result handed out as it ends
            return kestrum.gather(
                iter([(session, single, varlist, options)]), on_result=lambda i, r: None
            )
        return kestrum.gather([(session, single, varlist, options)])
    raise ValueError(operation)


def main() -> int:
    options = json.loads(sys.argv[1])
    operation = options["operation"]
    session = kestrum.Session(
        DestHost=options["peer"],
        **{
            "Timeout": int(options.get("timeout", 10.0) * 1e6),
            "Retries": 0,
            **options.get("session", {}),
        },
    )
    handled: list[float] = []
    if options.get("handler") == "raising":

        def raising(signum, frame):
            raise Stopped("stopped by the program's own handler")

        signal.signal(signal.SIGINT, raising)
    elif options.get("handler") == "quiet":
        signal.signal(signal.SIGINT, lambda signum, frame: handled.append(time.monotonic()))

    sent: list[float] = []

    def send() -> None:
        time.sleep(options["after"])
        sent.append(time.monotonic())
        if options.get("sender") == "thread":
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        else:
            os.kill(os.getpid(), signal.SIGINT)

    varlist = varlist_for(operation, options.get("oid", SILENT_OID), options.get("root", SLOW_ROOT))
    sender = threading.Thread(target=send, daemon=True)
    raised = None
    started = time.monotonic()
    sender.start()
    try:
        run(session, operation, varlist)
    except BaseException as exc:  # noqa: BLE001 - what it is, is the result
        raised = type(exc).__name__
    ended = time.monotonic()
    sender.join()

    error = [session.ErrorStr, session.ErrorNum, session.ErrorInd]
    after = kestrum.VarList(kestrum.Varbind(options.get("then", QUICK_OID)))
    then_values = session.get(after)
    report = {
        "raised": raised,
        "delay": ended - sent[0] if sent else None,
        "duration": ended - started,
        "handled_after": handled[0] - sent[0] if handled and sent else None,
        "error": error,
        "gathered": [vb.val for vb in varlist],
        "then": then_values,
    }
    print(json.dumps(report))
    return 0


def run_interrupted(peer: str, operation: str, **options) -> dict:
    """Runs this program with these options (after 0.75 s by default) and
    returns its report."""
    options = {"peer": peer, "operation": operation, "after": 0.75, **options}
    done = subprocess.run(
        [sys.executable, __file__, json.dumps(options)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


if __name__ == "__main__":
    sys.exit(main())

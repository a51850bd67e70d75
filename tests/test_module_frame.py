"""The extension module's frame: its functions, the one-time start-up of the
library, the verbosity switch, and the attribute readers and writers."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import kestrum
import pytest
from kestrum import client_intf
from scripted_responder import MibView, octets

FUNCTIONS = {
    "session": "create a kestrum session.",
    "session_v3": "create a kestrum session.",
    "session_tunneled": "create a tunneled kestrum session over tls, dtls or ssh.",
    "delete_session": "create a kestrum session.",
    "get": "perform an SNMP GET operation.",
    "getnext": "perform an SNMP GETNEXT operation.",
    "getbulk": "perform an SNMP GETBULK operation.",
    "set": "perform an SNMP SET operation.",
    "walk": "perform an SNMP WALK operation.",
    "gather": "perform many SNMP operations together.",
}


def test_module_offers_exactly_its_ten_functions_with_their_doc_strings():
    public = {name for name in dir(client_intf) if not name.startswith("__")}
    assert public == set(FUNCTIONS)
    for name, doc in FUNCTIONS.items():
        assert getattr(client_intf, name).__doc__ == doc
    assert client_intf.__doc__ is None


def test_shared_library_exports_only_the_init_function():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", client_intf.__file__], capture_output=True, text=True
    )
    if result.returncode != 0:
        pytest.skip("nm is not available")
    symbols = {line.split()[-1] for line in result.stdout.splitlines() if line.strip()}
    assert symbols == {"PyInit_client_intf"}


def test_functions_take_positional_arguments_only():
    with pytest.raises(TypeError):
        client_intf.get(session=None, varlist=None)


def run_python(code: str, env_extra: dict[str, str]) -> subprocess.CompletedProcess:
    env = dict(os.environ, **env_extra)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )


def test_library_starts_once_at_the_first_session_call_that_parses(tmp_path):
    # The configuration files are read at start-up; an unknown directive in
    # python.conf is logged once per start-up, which shows when it happens.
    (tmp_path / "python.conf").write_text("kestrumNoSuchDirective yes\n")
    code = """
        import sys
        from kestrum import client_intf
        print("imported", flush=True)
        sys.stderr.flush()
        try:
            client_intf.session_v3(3, None)
        except TypeError:
            pass
        print("unparsed", flush=True)
        client_intf.session(0, "public", "udp:127.0.0.1:9", 0, 0, 1000)
        print("first", flush=True)
        client_intf.session(0, "public", "udp:127.0.0.1:9", 0, 0, 1000)
        client_intf.session_v3(2, "udp:127.0.0.1:9", 0, 0, 1000, "u", 1, "", "", "",
                               "DEFAULT", "", "DEFAULT", "", 0, 0)
        print("later", flush=True)
    """
    result = run_python(code, {"KESTRUM_CONFPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["imported", "unparsed", "first", "later"]
    assert result.stderr.count("kestrumNoSuchDirective") == 1


@pytest.mark.parametrize(
    ("value", "printed"),
    [(0, False), (1, True), (7, True), (False, False), ("missing", True)],
)
def test_verbose_switch(capfd, value, printed):
    saved = kestrum.verbose
    try:
        if value == "missing":
            del kestrum.verbose
        else:
            kestrum.verbose = value
        assert client_intf.session(4, "public", "udp:127.0.0.1:9", 0, 0, 1000) == 0
    finally:
        kestrum.verbose = saved
    out = capfd.readouterr().out
    assert out == ("error:snmp_new_session:Unsupported SNMP version (4)\n" if printed else "")


def test_verbose_that_is_not_an_integer_raises_its_error(capfd):
    saved = kestrum.verbose
    kestrum.verbose = "yes"
    try:
        with pytest.raises(TypeError):
            client_intf.session(2, "public", "udp:127.0.0.1:9", 0, 0, 1000)
        with pytest.raises(TypeError):
            client_intf.get(object(), kestrum.VarList())
    finally:
        kestrum.verbose = saved


class Bare:
    """A session object with only the attributes a test gives it."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def test_missing_option_attributes_count_as_set(responder, open_session):
    # UseNumeric missing reads as -1: the names come back numeric.
    running = responder(lambda r: r.reply([(r.oids[0], octets("x"))]))
    session = open_session(DestHost=running.peer, Timeout=500_000, Retries=0)
    bare = Bare(sess_ptr=session.sess_ptr, ErrorStr="", BestGuess=0, RetryNoSuch=0)
    varlist = kestrum.VarList("sysDescr.0")
    assert len(client_intf.get(bare, varlist)) == 1
    assert (varlist[0].tag, varlist[0].iid) == (".1.3.6.1.2.1.1.1", "0")


def test_session_handle_reader(responder):
    running = responder(lambda r: r.reply([(r.oids[0], octets("x"))]))
    for bare in (Bare(ErrorStr=""), Bare(ErrorStr="", sess_ptr=0)):
        assert client_intf.get(bare, kestrum.VarList("sysDescr.0")) == (None,)
        assert bare.ErrorStr and bare.ErrorNum == 0 and bare.ErrorInd == -4
    assert running.requests == []
    with pytest.raises(TypeError):
        client_intf.get(Bare(ErrorStr="", sess_ptr="abc"), kestrum.VarList("sysDescr.0"))


def test_error_str_must_exist_and_be_text(responder):
    running = responder(lambda r: r.reply([(r.oids[0], octets("x"))]))
    with kestrum.Session(DestHost=running.peer) as session:
        bare = Bare(sess_ptr=session.sess_ptr)
        assert client_intf.get(bare, kestrum.VarList("sysDescr.0")) is None
        assert not hasattr(bare, "ErrorNum")
        with pytest.raises(TypeError):
            client_intf.get(Bare(sess_ptr=session.sess_ptr, ErrorStr=None), kestrum.VarList())
    assert running.requests == []


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"abcdef", "abcdef"),
        (b"\n\rAB", "\n\rAB"),  # white space counts as text
        (b"\x00\x01", b"\x00\x01"),
        (b"abc\xff", b"abc\xff"),
        (b"", ""),
    ],
)
def test_values_are_text_or_bytes(responder_session, content, expected):
    session, _ = responder_session(lambda r: r.reply([(r.oids[0], octets(content))]))
    varlist = kestrum.VarList("sysDescr.0")
    assert session.get(varlist) == (expected,)
    assert varlist[0].val == expected


# ---- results and the cycle collector ----

TABLE = "1.3.6.1.4.1.99998.7"  # outside every MIB
OPERATIONS = {
    "get": lambda s, vl: s.get(vl),
    "getnext": lambda s, vl: s.getnext(vl),
    "getbulk": lambda s, vl: s.getbulk(0, 300, vl),
    "walk": lambda s, vl: s.walk(vl),
    "bulkwalk": lambda s, vl: s.bulkwalk(vl, 25),
}


class Marker:
    """Something a weak reference can watch, put into a cycle."""


@pytest.mark.parametrize("operation", OPERATIONS)
def test_cycles_through_result_varbinds_are_collected(responder_session, operation):
    # A Varbind a request filled or made is watched by the cycle collector
    # like any other object: a cycle through it (here through its value) is
    # freed once nothing else holds it. The walks make 300 Varbinds, in
    # several batches; the first, a middle and the last one are tried.
    view = MibView({f"{TABLE}.{i}": octets(f"v{i}") for i in range(1, 301)})
    session, _ = responder_session(view)
    root = f".{TABLE}.1" if operation == "get" else f".{TABLE}"
    varlist = kestrum.VarList(kestrum.Varbind(root, ""))
    assert OPERATIONS[operation](session, varlist)
    gc.collect()
    watched = []
    for at in sorted({0, len(varlist) // 2, len(varlist) - 1}):
        vb = varlist[at]
        assert gc.is_tracked(vb)
        marker = Marker()
        vb.val = [vb, marker]
        watched.append(weakref.ref(marker))
    del vb, marker, varlist
    gc.collect()
    assert [ref() for ref in watched] == [None] * len(watched)


@pytest.mark.parametrize("operation", ["walk", "bulkwalk"])
@pytest.mark.parametrize("enabled", [True, False])
def test_walks_leave_the_collector_as_they_found_it(responder_session, operation, enabled):
    # A walk holds the collector off while it makes a batch of Varbinds; it
    # must be back as the caller had it afterwards, on or off, and still
    # collect what the walk made.
    view = MibView({f"{TABLE}.{i}": octets(f"v{i}") for i in range(1, 301)})
    session, _ = responder_session(view)
    varlist = kestrum.VarList(kestrum.Varbind(f".{TABLE}", ""))
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert len(OPERATIONS[operation](session, varlist)) == 300
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was_enabled else gc.disable)()
    marker = Marker()
    varlist[150].val = [varlist[150], marker]
    watched = weakref.ref(marker)
    del marker, varlist
    gc.collect()
    assert watched() is None

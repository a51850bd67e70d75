"""The ``kestrum`` command: everyday SNMP jobs from a shell.

    kestrum get -v 2c -c public 127.0.0.1:1161 sysDescr.0 sysUpTime.0
    kestrum walk -v 2c -c public 127.0.0.1:1161 system
    kestrum bulkwalk -v 3 -u admin -l authPriv -a SHA -A secret12 -x AES -X secret12 host ifTable
    kestrum set -v 2c -c private host sysContact.0 s "ops@example.net"

    kestrum mib show ifOperStatus.3
    kestrum mib paths

One line per variable: the name, the type and the value. Walks print as the
answers arrive. Errors go to standard error with a non-zero exit status:
1 for a failed exchange (time-out, agent error), 2 for bad input.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

_COMMANDS = ("get", "getnext", "getbulk", "walk", "bulkwalk", "set")

# Type words for the names the module puts into Varbind.type.
_TYPE_WORDS = {
    "OCTETSTR": "STRING",
    "INTEGER": "INTEGER",
    "INTEGER32": "INTEGER",
    "UNSIGNED32": "Gauge32",
    "COUNTER": "Counter32",
    "GAUGE": "Gauge32",
    "TICKS": "Timeticks",
    "IPADDR": "IpAddress",
    "NETADDR": "Network Address",
    "OBJECTID": "OID",
    "COUNTER64": "Counter64",
    "OPAQUE": "Opaque",
    "BITS": "BITS",
    "UINTEGER": "UInteger32",
    "NULL": "NULL",
}
_EXCEPTION_TEXTS = {
    "NOSUCHOBJECT": "No Such Object available on this agent at this OID",
    "NOSUCHINSTANCE": "No Such Instance currently exists at this OID",
    "ENDOFMIBVIEW": "No more variables left in this MIB View (It is past the end of the MIB tree)",
}

# One-letter value types of `set`, to the type names the module knows.
_SET_TYPES = {
    "i": "INTEGER",
    "u": "UNSIGNED32",
    "c": "COUNTER",
    "g": "GAUGE",
    "t": "TICKS",
    "a": "IPADDR",
    "o": "OBJECTID",
    "s": "OCTETSTR",
    "x": "OCTETSTR",
    "d": "OCTETSTR",
    "b": "BITS",
    "=": None,
}

_TIMEOUT_CODE = -11


class UsageError(Exception):
    """Bad input on the command line."""


def _parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    g = common.add_argument_group("connection")
    g.add_argument(
        "-v", dest="version", default="2c", choices=["1", "2c", "3"], help="SNMP version"
    )
    g.add_argument("-c", dest="community", default="public", help="community (v1, v2c)")
    g.add_argument(
        "-t", dest="timeout", type=float, default=1.0, help="time-out in seconds (default 1)"
    )
    g.add_argument(
        "-r", dest="retries", type=int, default=5, help="retries after a time-out (default 5)"
    )
    g = common.add_argument_group("SNMPv3")
    g.add_argument("-u", dest="user", default="", help="security name")
    g.add_argument(
        "-l",
        dest="level",
        default=None,
        choices=["noAuthNoPriv", "authNoPriv", "authPriv"],
        help="security level",
    )
    g.add_argument(
        "-a", dest="auth_proto", default="DEFAULT", help="authentication protocol (SHA, MD5 ...)"
    )
    g.add_argument("-A", dest="auth_pass", default="", help="authentication pass phrase")
    g.add_argument(
        "-x", dest="priv_proto", default="DEFAULT", help="privacy protocol (AES, DES ...)"
    )
    g.add_argument("-X", dest="priv_pass", default="", help="privacy pass phrase")
    g.add_argument("-n", dest="context", default="", help="context name")
    g.add_argument("-e", dest="engine_id", default="", help="security engine ID (hex)")
    g.add_argument("-E", dest="context_engine_id", default="", help="context engine ID (hex)")
    g = common.add_argument_group("tunnels (SNMPv3 over tls:, dtls:, ssh:)")
    g.add_argument(
        "--local-cert",
        dest="local_cert",
        default="",
        help="our certificate: a PEM file (key in it or beside it as .key) or a fingerprint",
    )
    g.add_argument(
        "--identity",
        dest="identity",
        default="",
        help="ssh: our private key file (default: the usual key files, then the SSH agent)",
    )
    g.add_argument(
        "--peer-cert",
        dest="peer_cert",
        default="",
        help="the agent's certificate or its fingerprint, pinned (ssh: the host key's "
        "SHA256:... fingerprint)",
    )
    g.add_argument(
        "--trust-cert",
        dest="trust_cert",
        default="",
        help="CA certificate file or folder to verify the agent against (default: the "
        "system's); ssh: a known_hosts file (default ~/.ssh/known_hosts)",
    )
    g.add_argument(
        "--their-hostname",
        dest="their_hostname",
        default="",
        help="the name the agent's certificate must carry (default: the agent's host)",
    )
    g = common.add_argument_group("MIBs and output")
    g.add_argument("-m", dest="mibs", help="MIB modules to load, colon-separated (ALL for all)")
    g.add_argument("-M", dest="mibdirs", help="folders to find MIB modules in, colon-separated")
    g.add_argument(
        "-O",
        dest="output",
        action="append",
        default=[],
        choices=["n", "f"],
        help="-On: numeric names; -Of: full names from the root",
    )
    g = common.add_argument_group("GETBULK")
    g.add_argument(
        "--non-repeaters", "-Cn", dest="non_repeaters", type=int, default=0, help="non-repeaters"
    )
    g.add_argument(
        "--max-repetitions",
        "-Cr",
        dest="max_repetitions",
        type=int,
        default=None,
        help="max-repetitions (getbulk 10, bulkwalk 25)",
    )

    from . import __version__, mib_cli

    top = argparse.ArgumentParser(
        prog="kestrum",
        description="Read and change SNMP management data.",
        epilog="Run 'kestrum COMMAND --help' for a command's options.",
    )
    top.add_argument("--version", action="version", version=f"kestrum {__version__}")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    helps = {
        "get": "read the given objects",
        "getnext": "read the objects that follow the given ones",
        "getbulk": "one GETBULK request (-Cn non-repeaters, -Cr max-repetitions)",
        "walk": "read whole subtrees with GETNEXT",
        "bulkwalk": "read whole subtrees with GETBULK (GETNEXT on SNMPv1)",
        "set": "write values: OID TYPE VALUE triples",
    }
    for name in _COMMANDS:
        p = sub.add_parser(name, parents=[common], help=helps[name], description=helps[name])
        p.add_argument("agent", help="agent: [udp:|udp6:|tcp:|tcp6:|tls:|dtls:|ssh:]host[:port]")
        if name == "set":
            p.add_argument(
                "values",
                nargs="+",
                metavar="OID TYPE VALUE",
                help="TYPE: i INTEGER, u Unsigned32, c Counter32, g Gauge32, t TimeTicks, "
                "a IpAddress, o OBJECT IDENTIFIER, s string, x hex string, d decimal bytes, "
                "b BITS (bit numbers), = the MIB's type",
            )
        elif name in ("walk", "bulkwalk"):
            p.add_argument("oids", nargs="*", metavar="OID", help="roots (default: the MIB-2)")
        else:
            p.add_argument("oids", nargs="+", metavar="OID")
    mib_cli.add_parser(sub)
    return top


def _split_c_options(argv: list[str]) -> list[str]:
    """Accepts -Cn5 / -Cr25 written together, as SNMP users type them."""
    out = []
    for arg in argv:
        if len(arg) > 3 and arg[:3] in ("-Cn", "-Cr"):
            out.extend([arg[:3], arg[3:]])
        else:
            out.append(arg)
    return out


def _session(args):
    import kestrum

    if args.mibdirs:
        os.environ["MIBDIRS"] = args.mibdirs
    if args.mibs:
        os.environ["MIBS"] = args.mibs
    kw = dict(
        DestHost=args.agent,
        Version={"1": 1, "2c": 2, "3": 3}[args.version],
        Community=args.community,
        Timeout=int(args.timeout * 1_000_000),
        Retries=args.retries,
        UseSprintValue=1,
        UseNumeric=int("n" in args.output),
        UseLongNames=int("f" in args.output),
    )
    if args.version == "3":
        level = args.level or (
            "authPriv" if args.priv_pass else "authNoPriv" if args.auth_pass else "noAuthNoPriv"
        )
        kw.update(
            SecName=args.user,
            SecLevel=level,
            AuthProto=args.auth_proto,
            AuthPass=args.auth_pass,
            PrivProto=args.priv_proto,
            PrivPass=args.priv_pass,
            Context=args.context,
            SecEngineId=args.engine_id,
            ContextEngineId=args.context_engine_id,
            OurIdentity=args.identity or args.local_cert,
            TheirIdentity=args.peer_cert,
            TrustCert=args.trust_cert,
            TheirHostname=args.their_hostname,
        )
        if args.level is None and args.agent.split(":", 1)[0].lower() in ("tls", "dtls", "ssh"):
            kw["SecLevel"] = "authPriv"  # what a tunnel gives
    return kestrum.Session(**kw)


def _name(vb) -> str:
    tag = vb.tag if vb.tag is not None else "?"
    return f"{tag}.{vb.iid}" if vb.iid else tag


def _format(vb) -> str:
    vtype = vb.type or ""
    if vtype in _EXCEPTION_TEXTS:
        return f"{_name(vb)} = {_EXCEPTION_TEXTS[vtype]}"
    value = vb.val
    if isinstance(value, bytes):
        value = " ".join(f"{b:02X}" for b in value)
    elif value is None:
        value = ""
    word = _TYPE_WORDS.get(vtype, vtype or "?")
    return f"{_name(vb)} = {word}: {value}"


def _check_exchange(session, names: list[str]) -> None:
    """Raises SystemExit with a plain-words message when the last exchange failed."""
    if session.ErrorInd is not None and session.ErrorInd < 0:
        if session.ErrorInd == _TIMEOUT_CODE:
            _fail(f"Timeout: no response from {session.DestHost}.", 1)
        _fail(f"{session.ErrorStr or 'the request failed'} ({session.DestHost})", 1)
    if session.ErrorNum:
        msg = f"Error in packet: {session.ErrorStr}"
        if session.ErrorInd and 0 < session.ErrorInd <= len(names):
            msg += f"\nFailed object: {names[session.ErrorInd - 1]}"
        _fail(msg, 1)


def _fail(message: str, status: int):
    print(message, file=sys.stderr)
    raise SystemExit(status)


class _Counter:
    """A live count of rows on standard error, shown only on a terminal."""

    def __init__(self):
        self.count = 0
        self.live = sys.stderr.isatty()
        self.shown = 0.0

    def add(self, n: int):
        self.count += n
        now = time.monotonic()
        if self.live and now - self.shown > 0.2:
            self.shown = now
            sys.stderr.write(f"\r{self.count} objects ...")
            sys.stderr.flush()

    def close(self):
        if self.live and self.shown:
            sys.stderr.write("\r" + " " * 30 + "\r")
            sys.stderr.flush()


def _varlist(oids):
    from kestrum import Varbind, VarList

    return VarList(*(Varbind(oid) for oid in oids))


def _set_varbinds(values: list[str]):
    from kestrum import Varbind, VarList

    if len(values) % 3:
        raise UsageError("set takes OID TYPE VALUE triples")
    vl = VarList()
    for i in range(0, len(values), 3):
        oid, code, text = values[i : i + 3]
        if code not in _SET_TYPES:
            raise UsageError(
                f"unknown value type '{code}' for {oid}: use one of i u c g t a o s x d b ="
            )
        value: str | bytes = text
        try:
            if code == "x":
                value = bytes.fromhex(text.replace(":", " ").replace("0x", ""))
            elif code == "d":
                value = bytes(int(p) for p in text.replace(".", " ").split())
            elif code == "b":
                bits = [int(p) for p in text.replace(",", " ").split()]
                mask = bytearray((max(bits) // 8 + 1) if bits else 0)
                for bit in bits:
                    if bit < 0:
                        raise ValueError
                    mask[bit // 8] |= 0x80 >> (bit % 8)
                value = bytes(mask)
        except ValueError:
            raise UsageError(f"bad value '{text}' for type '{code}' of {oid}") from None
        vb = Varbind(oid, val=value, type=_SET_TYPES[code])
        vl.append(vb)
    return vl


def _run(args) -> int:
    from kestrum.walker import WalkError, iter_walk

    session = _session(args)
    out = sys.stdout
    if args.command in ("get", "getnext", "getbulk"):
        vl = _varlist(args.oids)
        if args.command == "get":
            result = session.get(vl)
            answers = list(vl)
        elif args.command == "getnext":
            result = session.getnext(vl)
            answers = list(vl)
        else:
            maxrep = 10 if args.max_repetitions is None else args.max_repetitions
            result = session.getbulk(args.non_repeaters, maxrep, vl)
            answers = [vb for vb in vl.varbinds if vb is not None]
        if result is None:
            raise UsageError(session.ErrorStr or f"unknown object in: {' '.join(args.oids)}")
        _check_exchange(session, args.oids)
        for vb in answers:
            out.write(_format(vb) + "\n")
        return 0
    if args.command == "set":
        vl = _set_varbinds(args.values)
        result = session.set(vl)
        if result is None:
            raise UsageError(
                session.ErrorStr or "unknown object or value in: " + " ".join(args.values[0::3])
            )
        _check_exchange(session, args.values[0::3])
        for vb in vl:
            out.write(f"{_name(vb)} = {vb.val!s}\n")
        return 0
    # walk, bulkwalk
    roots = args.oids or [".1.3.6.1.2.1"]
    bulk = args.command == "bulkwalk" and args.version != "1"
    maxrep = 25 if args.max_repetitions is None else args.max_repetitions
    counter = _Counter()
    try:
        for batch in iter_walk(session, _varlist(roots), bulk=bulk, max_repetitions=maxrep):
            for _, vb, _ in batch:
                out.write(_format(vb) + "\n")
            out.flush()
            counter.add(len(batch))
    except WalkError as exc:
        counter.close()
        if session.ErrorInd == _TIMEOUT_CODE:
            _fail(f"Timeout: no response from {session.DestHost}.", 1)
        raise UsageError(str(exc)) from None
    counter.close()
    if session.ErrorInd is not None and session.ErrorInd < 0:
        _check_exchange(session, roots)
    if counter.count == 0:
        out.write(f"{roots[0]}: no objects below this root\n")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(_split_c_options(sys.argv[1:] if argv is None else argv))
    import kestrum

    try:
        if args.command == "mib":
            from . import mib_cli

            return mib_cli.run(args)
        return _run(args)
    except UsageError as exc:
        print(f"kestrum: {exc}", file=sys.stderr)
        return 2
    except kestrum.SessionError as exc:
        print(f"kestrum: {exc}", file=sys.stderr)
        return 1
    except ValueError as exc:
        print(f"kestrum: {exc}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())

"""Session: one SNMP session with one agent, and the operations on it."""

from __future__ import annotations

import re
import socket
from collections.abc import Iterable
from typing import NoReturn, Union

from . import client_intf
from .varbind import Varbind, VarbindLike, VarList, as_varbind

# The C int that the module's arguments are parsed into.
_INT_MAX = 2**31 - 1

_TRANSPORTS = ("udp", "udp6", "tcp", "tcp6", "tls", "dtls", "ssh")
_TUNNELS = ("tls", "dtls", "ssh")
_VERSIONS = {1: 1, 2: 2, 3: 3, "1": 1, "2": 2, "2c": 2, "3": 3}
_SEC_LEVELS = {"noauthnopriv": 1, "authnopriv": 2, "authpriv": 3}
_HEX = re.compile(r"(0x)?([0-9a-fA-F]{2})*", re.IGNORECASE)

# The default time-out (one second, in microseconds) and retry count.
DEFAULT_TIMEOUT = 1_000_000
DEFAULT_RETRIES = 3

Varlist = Union[VarList, Varbind, str, Iterable[VarbindLike]]


class SessionError(Exception):
    """A session could not be opened, or was used after it was closed."""


# ---- argument checks: every bad argument is refused before the module ----


def _version(value: object) -> int:
    if isinstance(value, bool) or value not in _VERSIONS:
        raise ValueError(f"unknown SNMP version {value!r}: use 1, 2 (SNMPv2c) or 3")
    return _VERSIONS[value]  # type: ignore[index]


def _security_level(value: object) -> int:
    if isinstance(value, int) and not isinstance(value, bool) and value in (1, 2, 3):
        return value
    if isinstance(value, str) and value.lower() in _SEC_LEVELS:
        return _SEC_LEVELS[value.lower()]
    raise ValueError(
        f"unknown security level {value!r}: use noAuthNoPriv, authNoPriv, authPriv or 1, 2, 3"
    )


def _integer(name: str, value: object, low: int, high: int = _INT_MAX) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie between {low} and {high}, not {value}")
    return value


def _text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{name} must be text, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    return value


def _hex_text(name: str, value: object) -> str:
    text = _text(name, value)
    if not _HEX.fullmatch(text):
        raise ValueError(f"{name} must be hexadecimal digits in pairs, not {text!r}")
    return text


def _encodes(text: str) -> bool:
    """Whether the text has a UTF-8 form (no lone surrogates)."""
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


class _PassPhrase:
    """A pass phrase, held only until the session is open. Its repr shows
    nothing of it, no error about it quotes it, and it is forgotten once the
    engine has made its keys."""

    __slots__ = ("_text",)

    def __init__(self, text: object) -> None:
        self._text = text

    def __repr__(self) -> str:
        return "<pass phrase>"

    def check(self, name: str) -> None:
        """ValueError (without the text) when it cannot be a pass phrase."""
        if not isinstance(self._text, str):
            raise ValueError(f"{name} must be text, not {type(self._text).__name__}")
        if "\0" in self._text:
            raise ValueError(f"{name} must not contain a NUL character")
        if not _encodes(self._text):
            raise ValueError(f"{name} must be text with a UTF-8 form (it holds a lone surrogate)")

    @property
    def text(self) -> str:
        return self._text  # type: ignore[return-value]

    def byte_length(self) -> int:
        return len(self._text.encode()) if isinstance(self._text, str) else 0

    def forget(self) -> None:
        self._text = ""


class _Peer:
    """A peer name cut into its parts: [transport:]host[:port]."""

    def __init__(self, text: str) -> None:
        self.transport = "udp"
        self.explicit_transport = False
        rest = text
        head, colon, tail = text.partition(":")
        if colon and head.lower() in _TRANSPORTS and not _is_ipv6(text):
            self.transport, self.explicit_transport, rest = head.lower(), True, tail
        self.port: str | None = None
        if rest.startswith("["):
            self.host, _, after = rest[1:].partition("]")
            self.bracketed = True
            if after.startswith(":"):
                self.port = after[1:]
        elif rest.count(":") > 1:
            self.host, self.bracketed = rest, False  # a bare IPv6 address
        else:
            self.host, _, port = rest.partition(":")
            self.bracketed = False
            self.port = port if _ else None

    @property
    def ipv6(self) -> bool:
        return self.transport in ("udp6", "tcp6") or self.bracketed or _is_ipv6(self.host)

    def with_port(self, port: int) -> str:
        host = f"[{self.host}]" if self.ipv6 else self.host
        prefix = f"{self.transport}:" if self.explicit_transport else ""
        return f"{prefix}{host}:{port}"


def _is_ipv6(text: str) -> bool:
    try:
        socket.inet_pton(socket.AF_INET6, text.split("%", 1)[0])
    except (OSError, ValueError):
        return False
    return True


def _check_host(peer_text: str, peer: _Peer) -> None:
    """Resolves the host part now, so that a name that does not resolve is
    reported as such rather than as a session that could not be opened."""
    if not peer.host:
        raise SessionError(f"cannot open a session with {peer_text!r}: the peer name has no host")
    if peer.port is not None and not (peer.port.isdigit() and 1 <= int(peer.port) <= 65535):
        raise SessionError(
            f"cannot open a session with {peer_text!r}: {peer.port!r} is not a port number"
        )
    family = socket.AF_INET6 if peer.ipv6 else socket.AF_UNSPEC
    try:
        socket.getaddrinfo(peer.host, None, family)
    except socket.gaierror as exc:
        raise SessionError(
            f"cannot open a session with {peer_text!r}: the host name {peer.host!r} "
            f"does not resolve ({exc.strerror})"
        ) from None


class _Probe:
    """A session object without a session: requests on it resolve their names
    and then fail at once with no traffic. Used to find which name of a request
    the module could not resolve."""

    def __init__(self, session: Session) -> None:
        self.sess_ptr = 0
        self.ErrorStr = ""
        self.ErrorNum = 0
        self.ErrorInd = 0
        self.UseLongNames = 0
        self.UseNumeric = 0
        self.UseEnums = session.UseEnums
        self.UseSprintValue = 0
        self.BestGuess = session.BestGuess
        self.RetryNoSuch = 0


class Session:
    """An SNMP session with one agent.

    Keyword arguments (defaults in brackets):

    - ``Version``: 1, 2 (SNMPv2c) or 3 [2]
    - ``DestHost``: the agent, ``[transport:]host[:port]``; transports udp,
      udp6, tcp, tcp6, and for SNMPv3 tunnels tls, dtls and ssh ["localhost"]
    - ``RemotePort``: the agent's port, appended to ``DestHost`` when it has
      none [None: the transport's default, 161 for udp]
    - ``LocalPort``: the local port to send from [0: any]
    - ``Community``: SNMPv1 and SNMPv2c ["public"]
    - ``Timeout``: microseconds to wait for an answer, -1 for the library's
      default [1000000]; ``Retries``: resends after a time-out [3]
    - SNMPv3: ``SecName`` [""], ``SecLevel`` (1, 2, 3 or noAuthNoPriv,
      authNoPriv, authPriv) [noAuthNoPriv], ``SecEngineId`` and
      ``ContextEngineId`` (hex, learnt from the agent when empty) [""],
      ``Context`` [""], ``AuthProto`` and ``PrivProto`` (protocol names such
      as SHA or AES, or DEFAULT) [DEFAULT], ``AuthPass``, ``PrivPass`` [""]
      (the keys made from them stay in the engine; the session object keeps
      no pass phrase), ``Engineboots``, ``Enginetime`` [0]
    - tunnels (tls:, dtls:, ssh:): ``OurIdentity`` (our certificate),
      ``TheirIdentity`` (the agent's certificate), ``TheirHostname``,
      ``TrustCert`` [""]
    - options, read at every request and settable between requests as
      attributes [all 0]: ``UseLongNames`` (names from the root),
      ``UseNumeric`` (numeric names), ``UseEnums`` (enumeration labels for
      values), ``UseSprintValue`` (the library's full rendering of values),
      ``BestGuess`` (1 regular-expression match of names, 2 direct lookup),
      ``RetryNoSuch`` (resend without an object the agent names in a
      noSuchName answer), ``BulkRepetitions`` (above 0: ``walk`` uses
      GETBULK with that many repetitions; ``bulkwalk`` sets it for its call)

    After every request ``ErrorStr``, ``ErrorNum`` and ``ErrorInd`` describe
    its outcome: "" and 0, 0 on success. A session that cannot be opened
    raises SessionError; a bad argument raises ValueError.
    """

    def __init__(
        self,
        Version: int | str = 2,
        DestHost: str = "localhost",
        RemotePort: int | None = None,
        LocalPort: int = 0,
        Community: str = "public",
        Timeout: int = DEFAULT_TIMEOUT,
        Retries: int = DEFAULT_RETRIES,
        SecName: str = "",
        SecLevel: int | str = 1,
        SecEngineId: str = "",
        ContextEngineId: str = "",
        Context: str = "",
        AuthProto: str = "DEFAULT",
        AuthPass: str = "",
        PrivProto: str = "DEFAULT",
        PrivPass: str = "",
        Engineboots: int = 0,
        Enginetime: int = 0,
        OurIdentity: str = "",
        TheirIdentity: str = "",
        TheirHostname: str = "",
        TrustCert: str = "",
        UseLongNames: int = 0,
        UseNumeric: int = 0,
        UseEnums: int = 0,
        UseSprintValue: int = 0,
        BestGuess: int = 0,
        RetryNoSuch: int = 0,
    ) -> None:
        # The pass phrases go to the engine, which keeps the keys made from
        # them; the package keeps neither, not even in this frame's names.
        auth_pass, priv_pass = _PassPhrase(AuthPass), _PassPhrase(PrivPass)
        del AuthPass, PrivPass
        self.sess_ptr = 0
        self._closed = True  # until the open succeeded
        self.ErrorStr = ""
        self.ErrorNum = 0
        self.ErrorInd = 0
        self.UseLongNames = UseLongNames
        self.UseNumeric = UseNumeric
        self.UseEnums = UseEnums
        self.UseSprintValue = UseSprintValue
        self.BestGuess = BestGuess
        self.RetryNoSuch = RetryNoSuch
        self.BulkRepetitions = 0

        self.Version = _version(Version)
        self.DestHost = _text("DestHost", DestHost)
        self.RemotePort = (
            None if RemotePort is None else _integer("RemotePort", RemotePort, 1, 65535)
        )
        self.LocalPort = _integer("LocalPort", LocalPort, 0, 65535)
        self.Community = _text("Community", Community)
        self.Timeout = _integer("Timeout", Timeout, -1)
        self.Retries = _integer("Retries", Retries, -1)
        self.SecName = _text("SecName", SecName)
        self.SecLevel = _security_level(SecLevel)
        self.SecEngineId = _hex_text("SecEngineId", SecEngineId)
        self.ContextEngineId = _hex_text("ContextEngineId", ContextEngineId)
        self.Context = _text("Context", Context)
        self.AuthProto = _text("AuthProto", AuthProto)
        auth_pass.check("AuthPass")
        self.PrivProto = _text("PrivProto", PrivProto)
        priv_pass.check("PrivPass")
        self.Engineboots = _integer("Engineboots", Engineboots, 0)
        self.Enginetime = _integer("Enginetime", Enginetime, 0)
        self.OurIdentity = _text("OurIdentity", OurIdentity)
        self.TheirIdentity = _text("TheirIdentity", TheirIdentity)
        self.TheirHostname = _text("TheirHostname", TheirHostname)
        self.TrustCert = _text("TrustCert", TrustCert)

        peer = _Peer(self.DestHost)
        if self.RemotePort is not None and not peer.port:
            self.peer = peer.with_port(self.RemotePort)
        else:
            self.peer = self.DestHost
        self._transport = peer.transport
        tunneled = peer.transport in _TUNNELS
        if tunneled and self.Version != 3:
            raise ValueError(f"a {peer.transport}: session needs Version 3, not {self.Version}")
        if self.Version == 3 and not tunneled and not self.SecName:
            raise ValueError("an SNMPv3 session needs a security name (SecName)")
        _check_host(self.peer, peer)

        pass_lengths = auth_pass.byte_length(), priv_pass.byte_length()
        try:
            handle = self._open(tunneled, auth_pass, priv_pass)
        finally:
            auth_pass.forget()
            priv_pass.forget()
        if not handle:
            raise SessionError(
                f"cannot open a session with {self.peer!r}: {self._open_failure(*pass_lengths)}"
            )
        self.sess_ptr = handle
        self._closed = False

    def _open(self, tunneled: bool, auth_pass: _PassPhrase, priv_pass: _PassPhrase) -> int:
        """Opens the session in the module; the handle, 0 when refused."""
        if tunneled:
            return client_intf.session_tunneled(
                self.Version,
                self.peer,
                self.LocalPort,
                self.Retries,
                self.Timeout,
                self.SecName,
                self.SecLevel,
                self.ContextEngineId or self.SecEngineId,
                self.Context,
                self.OurIdentity,
                self.TheirIdentity,
                self.TheirHostname,
                self.TrustCert,
                self,
            )
        if self.Version == 3:
            return client_intf.session_v3(
                self.Version,
                self.peer,
                self.LocalPort,
                self.Retries,
                self.Timeout,
                self.SecName,
                self.SecLevel,
                self.SecEngineId,
                self.ContextEngineId,
                self.Context,
                self.AuthProto,
                auth_pass.text,
                self.PrivProto,
                priv_pass.text,
                self.Engineboots,
                self.Enginetime,
            )
        return client_intf.session(
            self.Version,
            self.Community,
            self.peer,
            self.LocalPort,
            self.Retries,
            self.Timeout,
        )

    def _open_failure(self, auth_pass_length: int, priv_pass_length: int) -> str:
        """The likeliest cause of a refused open, from what the package can check."""
        if self._transport in _TUNNELS:
            # The library says why in ErrorStr: the verification, the key,
            # the handshake, the agent's refusal.
            return self.ErrorStr or f"the {self._transport} tunnel could not be set up"
        if self.Version == 3:
            if self.SecLevel >= 2 and not auth_pass_length:
                return "the security level needs an authentication pass phrase (AuthPass)"
            if self.SecLevel >= 2 and auth_pass_length < 8:
                return "the authentication pass phrase is shorter than 8 bytes"
            if self.SecLevel == 3 and priv_pass_length < 8:
                return "the privacy pass phrase is shorter than 8 bytes"
            return (
                "the library refused the SNMPv3 settings (check AuthProto and PrivProto; "
                "set kestrum.verbose = 1 to see the library's message)"
            )
        if self.LocalPort:
            return f"the transport could not be opened (is local port {self.LocalPort} in use?)"
        if self._transport in ("tcp", "tcp6"):
            return "the connection to the agent failed (nothing listening, or refused)"
        return "the transport could not be opened (set kestrum.verbose = 1 for details)"

    # ---- life cycle ----

    def close(self) -> None:
        """Closes the session; later requests raise SessionError. Closing
        twice does nothing."""
        if self._closed:
            return
        self._closed = True
        try:
            client_intf.delete_session(self)
        finally:
            self.sess_ptr = 0

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A session whose open failed has no _closed yet, or has it True.
        if not getattr(self, "_closed", True):
            try:
                self.close()
            except Exception:  # noqa: BLE001 - nothing can be reported from here
                pass

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<kestrum.Session {getattr(self, 'peer', '?')!r}, {state}>"

    # ---- requests ----

    def _refuse(self, operation: str) -> NoReturn:
        raise SessionError(f"{operation} on a closed session (with {self.peer!r})")

    def get(self, varlist: Varlist) -> tuple | None:
        """GET of every variable of the list. Returns their values (str,
        bytes, or None where the agent has none) and fills each Varbind.
        None when the request could not be built (ErrorStr says why)."""
        if self._closed:
            self._refuse("get")
        varlist = _varlist(varlist)
        result = client_intf.get(self, varlist)
        if result is None:
            self._report_unresolved(varlist, "get")
        return result

    def getnext(self, varlist: Varlist) -> tuple | None:
        """GETNEXT of every variable of the list; each Varbind is replaced
        by the variable that follows it. Returns the values as get does."""
        if self._closed:
            self._refuse("getnext")
        varlist = _varlist(varlist)
        result = client_intf.getnext(self, varlist)
        if result is None:
            self._report_unresolved(varlist, "getnext")
        return result

    def getbulk(self, nonrepeaters: int, maxrepetitions: int, varlist: Varlist) -> tuple | None:
        """One GETBULK request. The list's varbinds are replaced by one new
        Varbind per answer variable; returns their values in the same order."""
        if self._closed:
            self._refuse("getbulk")
        nonrepeaters = _integer("nonrepeaters", nonrepeaters, 0)
        maxrepetitions = _integer("maxrepetitions", maxrepetitions, 0)
        varlist = _varlist(varlist)
        result = client_intf.getbulk(self, nonrepeaters, maxrepetitions, varlist)
        if result is None:
            self._report_unresolved(varlist, "getbulk")
        return result

    def set(self, varlist: Varlist) -> int | None:
        """SET of every variable of the list to its val (text; the type comes
        from the MIB, or from the Varbind's type when the MIB has none).
        Returns 1 when the agent took the values, 0 when not (ErrorStr says
        why), None when the request could not be built and nothing was sent
        (ErrorStr names the unknown object, the object without a type, or the
        value and the type it does not fit)."""
        if self._closed:
            self._refuse("set")
        varlist = _varlist(varlist, values=True)
        # The module says here why it refused a value; no text of an earlier
        # request may pass for that.
        self.ErrorStr = ""
        result = client_intf.set(self, varlist)
        if result is None:
            self._report_unresolved(varlist, "set")
        return result

    def walk(self, varlist: Varlist) -> tuple | None:
        """Walks the subtree of every variable of the list with GETNEXT. The
        list's varbinds are replaced by the results; returns their values."""
        if self._closed:
            self._refuse("walk")
        varlist = _varlist(varlist)
        result = client_intf.walk(self, varlist)
        if result is None:
            self._report_unresolved(varlist, "walk")
        return result

    def bulkwalk(self, varlist: Varlist, maxrepetitions: int = 25) -> tuple | None:
        """Walks the subtree of every variable of the list with GETBULK
        (GETNEXT on an SNMPv1 session, which has no GETBULK). Each root ends
        at the end of its own subtree and no variable comes back twice. The
        list's varbinds are replaced by the results; returns their values.
        None when a name is unknown (ErrorStr says which)."""
        if self._closed:
            self._refuse("bulkwalk")
        maxrepetitions = _integer("maxrepetitions", maxrepetitions, 1)
        if self.Version == 1:
            return self.walk(varlist)
        self.BulkRepetitions = maxrepetitions
        try:
            return self.walk(varlist)
        finally:
            self.BulkRepetitions = 0

    def _report_unresolved(self, varlist: VarList, operation: str) -> None:
        """Puts into ErrorStr which Varbind kept the request from being
        built: the module checks every name before it sends anything."""
        from . import verbose

        for i, vb in enumerate(varlist):
            for part in ("tag", "iid"):
                text = getattr(vb, part)
                if isinstance(text, str) and "\0" in text:
                    raise ValueError(
                        f"the {part} of Varbind {i} ({text!r}) holds a NUL character, "
                        "which no object name can hold"
                    )
        if operation == "set" and self.ErrorStr:
            return  # the module's own account of the value or type it refused
        if verbose:
            # The module has printed which name it could not resolve; a probe
            # would only print it again.
            self.ErrorStr = f"{operation}: the request could not be built (see the message above)"
            return
        probe = _Probe(self)
        for vb in varlist:
            single = VarList(Varbind(vb.tag, vb.iid, vb.val, vb.type))
            if client_intf.get(probe, single) is None:
                from .mib import unknown_object_hint

                self.ErrorStr = f"{operation}: unknown object: {vb.name} ({unknown_object_hint()})"
                return
            if operation == "set" and client_intf.set(probe, single) is None:
                self.ErrorStr = (
                    probe.ErrorStr or f"set: {vb.name}: the value could not be converted"
                )
                return
        self.ErrorStr = f"{operation}: the request could not be built"


def _varlist(varlist: Varlist, *, values: bool = False) -> VarList:
    """The argument of a request as a VarList, every Varbind checked."""
    if not isinstance(varlist, VarList):
        if isinstance(varlist, (Varbind, str)):
            varlist = VarList(varlist)
        else:
            try:
                items = list(varlist)  # type: ignore[arg-type]
            except TypeError:
                raise TypeError(
                    f"a request takes a VarList, Varbinds or names, not {type(varlist).__name__}"
                ) from None
            varlist = VarList(*items)
    varbinds = varlist.varbinds
    if not values:
        # The usual list, checked at a glance: Varbinds with text names.
        for vb in varbinds:
            if type(vb) is not Varbind or type(vb.tag) is not str or type(vb.iid) is not str:
                break
        else:
            return varlist
    for i, vb in enumerate(varbinds):
        if not isinstance(vb, Varbind):
            vb = varbinds[i] = as_varbind(vb)
        if not isinstance(vb.tag, str):
            raise ValueError(f"Varbind {i} has no tag (an object name)")
        if vb.iid is not None and not isinstance(vb.iid, str):
            raise ValueError(f"the iid of Varbind {i} ({vb.tag}) must be text")
        if vb.iid is None:
            vb.iid = ""
        if values and not isinstance(vb.val, (str, bytes)):
            raise ValueError(f"the value of Varbind {i} ({vb.name}) must be str or bytes for set")
        if values and vb.type is not None and not isinstance(vb.type, str):
            raise ValueError(f"the type of Varbind {i} ({vb.name}) must be text")
    return varlist

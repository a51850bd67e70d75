# The extension module: ten positional-argument functions. Requests take the
# package's Session object and a VarList; session calls return the handle (0
# when the session could not be opened).
from collections.abc import Callable
from typing import Any

def session(
    version: int, community: str, peer: str, port: int, retries: int, timeout: int, /
) -> int: ...
def session_v3(
    version: int,
    peer: str,
    port: int,
    retries: int,
    timeout: int,
    sec_name: str,
    sec_level: int,
    sec_engine_id: str,
    context_engine_id: str,
    context: str,
    auth_proto: str,
    auth_pass: str,
    priv_proto: str,
    priv_pass: str,
    engine_boots: int,
    engine_time: int,
    /,
) -> int: ...
def session_tunneled(
    version: int,
    peer: str,
    port: int,
    retries: int,
    timeout: int,
    sec_name: str,
    sec_level: int,
    sec_engine_id: str,
    context: str,
    our_identity: str,
    their_identity: str,
    their_hostname: str,
    trust_cert: str,
    error_holder: object = ...,
    /,
) -> int: ...
def delete_session(session: Any, /) -> None: ...
def get(session: Any, varlist: Any, /) -> tuple[str | bytes | None, ...] | None: ...
def getnext(session: Any, varlist: Any, /) -> tuple[str | bytes | None, ...] | None: ...
def getbulk(
    session: Any, non_repeaters: int, max_repetitions: int, varlist: Any, /
) -> tuple[str | bytes | None, ...] | None: ...
def set(session: Any, varlist: Any, /) -> int | None: ...
def walk(session: Any, varlist: Any, /) -> tuple[str | bytes | None, ...] | None: ...
def gather(
    requests: list[tuple[Any, str, Any] | tuple[Any, str, Any, int, int]],
    concurrency: int,
    on_result: Callable[[int, Any, bool], object] | None = None,
    /,
) -> list[Any] | None: ...

"""What every client is pointed at: the benchmark agent and its table."""

from __future__ import annotations

from dataclasses import dataclass

# The benchmark agent's table and the object the GET scenario asks for.
TABLE_ROOT = "1.3.6.1.4.1.99999.1.1"
GET_OID = "1.3.6.1.4.1.99999.1.1.1.2.1"
# What a poller asks every agent of the fleet for first.
UPTIME_OID = "1.3.6.1.2.1.1.3.0"

# The agent's SNMPv3 user (authPriv, HMAC-SHA-96 and AES-128).
V3_USER = "bench"
V3_AUTH_PASS = "bench-auth-pass"
V3_PRIV_PASS = "bench-priv-pass"


@dataclass(frozen=True)
class Target:
    host: str
    port: int
    version: int  # 2 (SNMPv2c) or 3 (authPriv)
    community: str = "public"
    user: str = V3_USER
    auth_pass: str = V3_AUTH_PASS
    priv_pass: str = V3_PRIV_PASS
    root: str = TABLE_ROOT
    get_oid: str = GET_OID
    uptime_oid: str = UPTIME_OID
    # Generous: a lost answer is resent, a dead agent still ends the run.
    timeout_s: float = 2.0
    retries: int = 3

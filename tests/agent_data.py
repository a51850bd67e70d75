"""The data the tests' snmpsim agent serves, as .snmprec text."""

from __future__ import annotations

SYSTEM = "1.3.6.1.2.1.1"
IF_ENTRY = "1.3.6.1.2.1.2.2.1"
IP_ADDR_ENTRY = "1.3.6.1.2.1.4.20.1"
# KESTRUM-TEST-MIB::ktObjects, one object of every syntax.
KT = "1.3.6.1.4.1.99999.1.1"
# Outside every MIB the tests load.
UNLISTED = "1.3.6.1.4.1.99998.1.0"

LONG_TEXT = "kestrum " * 624 + "kestrum!"  # 5,000 bytes (snmpsim trims a trailing space)


def snmprec(records: list[tuple[str, int | str, str]]) -> str:
    """Records (OID, snmpsim tag, value) as a .snmprec file, in OID order."""
    ordered = sorted(records, key=lambda r: tuple(int(p) for p in r[0].split(".")))
    return "".join(f"{oid}|{tag}|{value}\n" for oid, tag, value in ordered)


def interface(index: int, descr: str, admin: int, octets: int) -> list[tuple[str, int | str, str]]:
    return [
        (f"{IF_ENTRY}.1.{index}", 2, str(index)),
        (f"{IF_ENTRY}.2.{index}", 4, descr),
        (f"{IF_ENTRY}.3.{index}", 2, "6"),
        (f"{IF_ENTRY}.4.{index}", 2, "1500"),
        (f"{IF_ENTRY}.5.{index}", 66, "1000000000"),
        (f"{IF_ENTRY}.6.{index}", "4x", f"00000000000{index}"),
        (f"{IF_ENTRY}.7.{index}", 2, str(admin)),
        (f"{IF_ENTRY}.10.{index}", 65, str(octets)),
    ]


RECORDS: list[tuple[str, int | str, str]] = [
    (f"{SYSTEM}.1.0", 4, "kestrum test agent"),
    (f"{SYSTEM}.2.0", 6, "1.3.6.1.4.1.99999.1"),
    (f"{SYSTEM}.3.0", 67, "360"),
    (f"{SYSTEM}.4.0", 4, "ops@example.net"),
    (f"{SYSTEM}.5.0", 4, "testbox"),
    (f"{SYSTEM}.6.0", 4, "rack 7"),
    (f"{SYSTEM}.7.0", 2, "72"),
    ("1.3.6.1.2.1.2.1.0", 2, "2"),
    *interface(1, "eth0", 1, 123456),
    *interface(2, "eth1", 2, 0),
    (f"{IP_ADDR_ENTRY}.1.10.0.0.1", 64, "10.0.0.1"),
    (f"{IP_ADDR_ENTRY}.2.10.0.0.1", 2, "1"),
    (f"{IP_ADDR_ENTRY}.3.10.0.0.1", 64, "255.255.255.0"),
    (f"{KT}.1.0", 2, "2"),  # ktEnum: down
    (f"{KT}.2.0", 2, "-5"),  # ktInteger32
    (f"{KT}.4.0", 66, "7"),  # ktUnsigned32
    (f"{KT}.6.0", 65, "4294967295"),  # ktCounter32
    (f"{KT}.7.0", 70, "18446744073709551615"),  # ktCounter64
    (f"{KT}.8.0", 67, "360"),  # ktTimeTicks
    (f"{KT}.9.0", 64, "192.168.1.10"),  # ktIpAddress
    (f"{KT}.11.0", 6, "1.3.6.1.4.1"),  # ktObjectId
    (f"{KT}.12.0", 4, ""),  # ktDisplayString, empty
    (f"{KT}.13.0", "4x", "000102ff"),  # ktOctets, binary
    (f"{KT}.14.0", "4x", "0a0d4142"),  # ktMacAddress: line breaks and letters
    (f"{KT}.16.0", "4x", "c040"),  # ktBits: first, second, tenth
    (f"{KT}.30.1.2.1", 4, LONG_TEXT),  # ktValue.1
    (f"{KT}.30.1.2.2", 4, "short"),  # ktValue.2
    (UNLISTED, 4, "unlisted"),
]

PUBLIC = snmprec(RECORDS)

"""The data the tests' snmpsim agent serves, as .snmprec text."""

from __future__ import annotations

import struct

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

# A Linux host's load averages (UCD-SNMP-MIB's laTable, which the tests load
# no MIB for): laLoadFloat comes as a float wrapped in an Opaque, as the
# agents of Linux hosts serve it. Then the other values that agents wrap in
# an Opaque: a double, signed and unsigned 64-bit integers, a Counter64.
LA_ENTRY = "1.3.6.1.4.1.2021.10.1"
WRAPPED = "1.3.6.1.4.1.99998.2"


def opaque_hex(tag: int, content: bytes) -> str:
    """The content of an Opaque that wraps a value of the given tag (0x78
    float, ...), as snmpsim's hexadecimal value text."""
    return (bytes([0x9F, tag, len(content)]) + content).hex()


def _load_row(
    index: int, name: str, load: str, as_float: float
) -> list[tuple[str, int | str, str]]:
    return [
        (f"{LA_ENTRY}.1.{index}", 2, str(index)),  # laIndex
        (f"{LA_ENTRY}.2.{index}", 4, name),  # laNames
        (f"{LA_ENTRY}.3.{index}", 4, load),  # laLoad
        (f"{LA_ENTRY}.5.{index}", 2, str(round(as_float * 100))),  # laLoadInt
        (
            f"{LA_ENTRY}.6.{index}",
            "68x",
            opaque_hex(0x78, struct.pack(">f", as_float)),
        ),  # laLoadFloat
    ]


LOADS = [(1, "Load-1", "1.50", 1.5), (2, "Load-5", "0.25", 0.25), (3, "Load-15", "0.12", 0.125)]
# The text each laLoadFloat comes back as.
LOAD_FLOATS = ["1.500000", "0.250000", "0.125000"]
WRAPPED_VALUES = [  # (OID, snmprec tag, value, the text it comes back as)
    (f"{WRAPPED}.1.0", "68x", opaque_hex(0x79, struct.pack(">d", -2.25)), "-2.250000"),
    (f"{WRAPPED}.2.0", "68x", opaque_hex(0x7A, (-5).to_bytes(1, "big", signed=True)), "-5"),
    (f"{WRAPPED}.3.0", "68x", opaque_hex(0x7B, b"\x00" + b"\xff" * 8), str(2**64 - 1)),
    (f"{WRAPPED}.4.0", "68x", opaque_hex(0x76, (42).to_bytes(1, "big")), "42"),
]
LINUX = snmprec(
    [r for row in LOADS for r in _load_row(*row)]
    + [(oid, tag, value) for oid, tag, value, _ in WRAPPED_VALUES]
)

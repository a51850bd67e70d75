#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small, well-formed
inputs of each kind a target reads, from which the fuzzer mutates. Run it
again after changing how a target reads its input."""

from __future__ import annotations

import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"


def tlv(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + n.to_bytes(size, "big") + content


def integer(value: int, tag: int = 0x02) -> bytes:
    size = max(1, (value.bit_length() + 8) // 8)
    return tlv(tag, value.to_bytes(size, "big", signed=True))


def unsigned(value: int, tag: int) -> bytes:
    size = max(1, (value.bit_length() + 8) // 8)
    return tlv(tag, value.to_bytes(size, "big"))


def oid(text: str, tag: int = 0x06) -> bytes:
    arcs = [int(a) for a in text.strip(".").split(".")]
    body = bytearray()
    for arc in [40 * arcs[0] + arcs[1], *arcs[2:]]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(tag, bytes(body))


def octets(value: bytes, tag: int = 0x04) -> bytes:
    return tlv(tag, value)


def seq(*parts: bytes, tag: int = 0x30) -> bytes:
    return tlv(tag, b"".join(parts))


def opaque(inner_tag: int, content: bytes) -> bytes:
    return tlv(0x44, bytes([0x9F, inner_tag, len(content)]) + content)


def varbinds(*pairs: tuple[str, bytes]) -> bytes:
    return seq(*(seq(oid(name), value) for name, value in pairs))


def pdu(command: int, request_id: int, bindings: bytes, status: int = 0, index: int = 0) -> bytes:
    return seq(integer(request_id), integer(status), integer(index), bindings, tag=command)


EVERY_TYPE = varbinds(
    ("1.3.6.1.2.1.1.1.0", octets(b"kestrum fuzz seed")),
    ("1.3.6.1.2.1.1.2.0", oid("1.3.6.1.4.1.99999.1")),
    ("1.3.6.1.2.1.1.3.0", unsigned(360, 0x43)),
    ("1.3.6.1.2.1.1.7.0", integer(72)),
    ("1.3.6.1.2.1.2.2.1.5.1", unsigned(1_000_000_000, 0x42)),
    ("1.3.6.1.2.1.2.2.1.10.1", unsigned(2**32 - 1, 0x41)),
    ("1.3.6.1.2.1.4.20.1.1.10.0.0.1", octets(bytes([10, 0, 0, 1]), 0x40)),
    ("1.3.6.1.4.1.99999.1.1.0", integer(-5)),
    ("1.3.6.1.4.1.99999.1.2.0", unsigned(2**64 - 1, 0x46)),
    ("1.3.6.1.4.1.99999.1.3.0", octets(b"\x00\x01\xff", 0x44)),
    ("1.3.6.1.4.1.2021.10.1.6.1", opaque(0x78, struct.pack(">f", 1.5))),
    ("1.3.6.1.4.1.2021.10.1.6.2", opaque(0x79, struct.pack(">d", -2.25))),
    ("1.3.6.1.4.1.2021.10.1.6.3", opaque(0x7A, (-7).to_bytes(1, "big", signed=True))),
    ("1.3.6.1.4.1.2021.10.1.6.4", opaque(0x7B, (2**63).to_bytes(9, "big"))),
    ("1.3.6.1.4.1.2021.10.1.6.5", opaque(0x76, (12345).to_bytes(2, "big"))),
    ("1.3.6.1.4.1.99999.1.4.0", tlv(0x03, b"\x06\xc0\x40")),
    ("1.3.6.1.4.1.99999.1.5.0", tlv(0x05, b"")),
    ("1.3.6.1.4.1.99999.1.6.0", tlv(0x80, b"")),
    ("1.3.6.1.4.1.99999.1.7.0", tlv(0x81, b"")),
    ("1.3.6.1.4.1.99999.1.8.0", tlv(0x82, b"")),
    ("1.3.6.1.4.1.99999.1.9.0", unsigned(7, 0x47)),
)


def community(version: int, body: bytes, name: bytes = b"public") -> bytes:
    return seq(integer(version), octets(name), body)


def write(target: str, name: str, data: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def community_seeds() -> dict[str, bytes]:
    return {
        "v2c-response-every-type": community(1, pdu(0xA2, 1, EVERY_TYPE)),
        "v1-response-error": community(
            0, pdu(0xA2, 2, varbinds(("1.3.6.1.2.1.1.5.0", tlv(0x05, b""))), status=2, index=1)
        ),
        "v2c-getbulk": community(
            1, pdu(0xA5, 3, varbinds(("1.3.6.1.2.1.2.2.1", tlv(0x05, b""))), status=0, index=25)
        ),
        "v1-trap": community(
            0,
            seq(
                oid("1.3.6.1.4.1.99999"),
                octets(bytes([127, 0, 0, 1]), 0x40),
                integer(6),
                integer(1),
                unsigned(100, 0x43),
                varbinds(),
                tag=0xA4,
            ),
        ),
        "v2c-long-names": community(
            1,
            pdu(
                0xA2,
                4,
                varbinds(
                    (".".join(["1.3.6.1.4.1"] + ["4294967295"] * 100), octets(b"x" * 300)),
                    ("1.3.6.1.2.1.1.9.1.3.1", octets(b"a" * 130)),
                ),
            ),
        ),
    }


def ber_seeds() -> dict[str, bytes]:
    seeds = {k: v for k, v in community_seeds().items() if not k.startswith("v2c-long")}
    seeds.update(
        {
            "integers": seq(
                integer(0),
                integer(-1),
                tlv(0x02, b"\x00\x00\x7f"),
                tlv(0x02, b"\xff\xff\x80"),
                integer(2**63 - 1),
                unsigned(2**32 - 1, 0x41),
                tlv(0x46, b"\x00" + b"\xff" * 8),
            ),
            "oids": seq(
                oid("1.3.6.1.2.1.1.1.0"), oid("2.999.4294967295"), oid("0.39"), tlv(0x06, b"")
            ),
            "long-length": tlv(0x30, b"\x04\x82\x00\x03abc"),
            "opaque-float": opaque(0x78, struct.pack(">f", 0.1)),
        }
    )
    return seeds


ENGINE_ID = bytes([0x80, 0x00, 0x1F, 0x88, 0x80]) + b"kestrum"


def scoped(body: bytes, engine: bytes = ENGINE_ID) -> bytes:
    return seq(octets(engine), octets(b""), body)


def usm_control(level: int, auth: int, priv: int, mode: int, deviations: int = 0) -> bytes:
    # The target reads its choices from the end of the input, last byte first.
    return bytes([deviations, mode, priv, auth, level])


def usm_seeds() -> dict[str, bytes]:
    answer = scoped(pdu(0xA2, 0x1234, EVERY_TYPE))
    salt = bytes(range(8))
    not_in_time = scoped(pdu(0xA8, 0x1234, varbinds(("1.3.6.1.6.3.15.1.1.2.0", unsigned(1, 0x41)))))
    unknown_engine = scoped(
        pdu(0xA8, 0, varbinds(("1.3.6.1.6.3.15.1.1.4.0", unsigned(1, 0x41)))), engine=b""
    )
    usm_params = seq(
        octets(ENGINE_ID), integer(7), integer(1000), octets(b"fuzz-user"), octets(b""), octets(b"")
    )
    raw = seq(
        integer(3),
        seq(integer(1), integer(65507), octets(b"\x00"), integer(3)),
        octets(usm_params),
        answer,
    )
    seeds = {
        "raw-noauth": raw + usm_control(0, 0, 0, 0),
        "noauth-answer": answer + salt + usm_control(0, 0, 0, 1),
        "authnopriv-sha-answer": answer + salt + usm_control(1, 1, 0, 1),
        "authnopriv-md5-answer": answer + salt + usm_control(1, 0, 0, 1),
        "authpriv-sha-aes-answer": answer + salt + usm_control(2, 1, 0, 1),
        "authpriv-sha512-aes256-answer": answer + salt + usm_control(2, 3, 2, 1),
        "authpriv-sha256-aes256c-answer": answer + salt + usm_control(2, 2, 3, 1),
        "authpriv-sha-des-answer": answer + salt + usm_control(2, 1, 1, 1),
        "authpriv-not-in-time-window": not_in_time + salt + usm_control(2, 1, 0, 1),
        "discovery-report": ENGINE_ID
        + unknown_engine
        + salt
        + bytes([len(ENGINE_ID)])
        + usm_control(2, 1, 0, 2),
    }
    return seeds


def text_seeds() -> dict[str, bytes]:
    names = [
        b"sysDescr\x000",
        b".1.3.6.1.2.1.1.1.0",
        b"SNMPv2-MIB::sysDescr.0",
        b"KESTRUM-TEST-MIB::ktEnum\x00.5",
        b".iso.org.dod.internet.mgmt.mib-2.system.sysDescr",
        b"system.sysUpTime.0",
        b"ipAdEntIfIndex\x0010.0.0.1",
        b"^sys(Descr|Name)$\x000",
        b"[[:alpha:]]+Contact",
        b"a1" + b"+" * 22 + b"b",
        b"iso\x003.6.1..2.",
        b"1.3.x\x003abc",
    ]
    return {f"name-{i:02d}": name for i, name in enumerate(names)}


def hint_seeds() -> dict[str, bytes]:
    hints = [
        b"1x:\x00\x00\x1a\x2b\x3c\x4d\x5e",
        b"255a\x00hello world",
        b"2d-1d-1d,1d:1d:1d.1d,1a1d:1d\x00\x07\xe8\x01\x0f\x0d\x1e\x0f\x00+\x02\x00",
        b"d-2\x00\x00\x00\x04\xd2",
        b"1d.1d.1d.1d\x00\x0a\x00\x00\x01",
        b"*1x:\x00\x03\xaa\xbb\xcc",
        b"255t\x00gr\xc3\xbc\xc3\x9fe",
        b"x\x00\xff",
        b"b\x00\x05",
        b"4o-\x00\x01\x02\x03\x04\x05",
    ]
    return {f"hint-{i:02d}": hint for i, hint in enumerate(hints)}


def main() -> None:
    for target, seeds in (
        ("ber_fuzzer", ber_seeds()),
        ("community_fuzzer", community_seeds()),
        ("usm_fuzzer", usm_seeds()),
        ("text_fuzzer", text_seeds()),
        ("display_hint_fuzzer", hint_seeds()),
    ):
        for name, data in seeds.items():
            write(target, name, data)


if __name__ == "__main__":
    main()

"""Throw-away certificates and keys for the tunnel tests, made with the
cryptography package: CAs, certificates they sign, self-signed and expired
ones, written as PEM files (certificate NAME.crt, key NAME.key)."""

from __future__ import annotations

import datetime
import ipaddress
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DAY = datetime.timedelta(days=1)


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


class Identity:
    """A certificate and its key, written to folder as NAME.crt and NAME.key."""

    def __init__(self, folder: Path, name: str, cert: x509.Certificate, key) -> None:
        self.name = name
        self.cert = cert
        self.key = key
        self.cert_file = folder / f"{name}.crt"
        self.key_file = folder / f"{name}.key"
        self.cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        self.key_file.write_bytes(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
        self.key_file.chmod(0o600)

    @property
    def fingerprint(self) -> bytes:
        return self.cert.fingerprint(hashes.SHA256())

    def fingerprint_text(self, separator: str = ":") -> str:
        return separator.join(f"{b:02X}" for b in self.fingerprint)


class Pki:
    """Makes identities in one folder."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)

    def make(
        self,
        name: str,
        issuer: Identity | None = None,
        hosts: tuple[str, ...] = (),
        ca: bool = False,
        expired: bool = False,
    ) -> Identity:
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        not_before, not_after = (
            (now - 30 * DAY, now - DAY) if expired else (now - DAY, now + 30 * DAY)
        )
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(name))
            .issuer_name(issuer.cert.subject if issuer else _name(name))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        )
        if hosts:
            names = []
            for host in hosts:
                try:
                    names.append(x509.IPAddress(ipaddress.ip_address(host)))
                except ValueError:
                    names.append(x509.DNSName(host))
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        signer = issuer.key if issuer else key
        cert = builder.sign(signer, hashes.SHA256())
        return Identity(self.folder, name, cert, key)

"""Puts the licence notices of what a repaired wheel carries into it.

    python scripts/wheel_licenses.py RAW.whl REPAIRED.whl MIBS_COPYRIGHT OUT_DIR

The shared libraries that auditwheel copied into the wheel are named, with
the Debian packages they came from, in the wheel's SBOM; the legacy provider
in kestrum/ossl-modules is OpenSSL's. Each package's copyright file goes into
the wheel's dist-info/licenses/libraries/, with the common licence texts
those files point to; the copyright file of erlang-snmp, whose IETF MIB
modules are in kestrum/mibs, into dist-info/licenses/mibs/. The wheel is
written to OUT_DIR under its own name, with its RECORD made anew.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import subprocess
import sys
import urllib.parse
import zipfile
from pathlib import Path

COMMON_LICENSES = Path("/usr/share/common-licenses")


def debian_packages_of_libraries(wheel: zipfile.ZipFile) -> set[str]:
    """The Debian packages of the libraries auditwheel grafted, from its SBOM."""
    packages = set()
    for name in wheel.namelist():
        if name.endswith(".cdx.json") and "/sboms/" in name:
            sbom = json.loads(wheel.read(name))
            for component in sbom.get("components", []):
                purl = component.get("purl", "")
                if purl.startswith("pkg:deb/"):
                    package = urllib.parse.unquote(purl.split("/")[-1].split("@")[0])
                    packages.add(package.split(":")[0])
    return packages


def owning_package(path: str) -> str | None:
    done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return done.stdout.split(":")[0].strip() or None


def legacy_provider_package() -> str | None:
    done = subprocess.run(
        ["pkg-config", "--variable=modulesdir", "libcrypto"], capture_output=True, text=True
    )
    folder = done.stdout.strip()
    return owning_package(f"{folder}/legacy.so") if folder else None


def common_licences_named(text: str) -> set[str]:
    """The texts under /usr/share/common-licenses that a copyright file names."""
    return set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+)", text))


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(raw: str, repaired: str, mibs_copyright: str, out_dir: str) -> int:
    del raw  # the repaired wheel's SBOM says what was grafted
    source = zipfile.ZipFile(repaired)
    dist_info = next(n.split("/")[0] for n in source.namelist() if n.endswith(".dist-info/WHEEL"))
    licences = f"{dist_info}/licenses"

    packages = debian_packages_of_libraries(source)
    if any(n.startswith("kestrum/ossl-modules/") for n in source.namelist()):
        legacy = legacy_provider_package()
        if legacy:
            packages.add(legacy)
    added: dict[str, bytes] = {}
    named = set()
    for package in sorted(packages):
        copyright_file = Path(f"/usr/share/doc/{package}/copyright")
        if not copyright_file.exists():
            print(f"no copyright file for {package}", file=sys.stderr)
            return 1
        text = copyright_file.read_bytes()
        added[f"{licences}/libraries/{package}.copyright"] = text
        named |= common_licences_named(text.decode("utf-8", "replace"))
    mibs_text = Path(mibs_copyright).read_bytes()
    added[f"{licences}/mibs/erlang-snmp.copyright"] = mibs_text
    added[f"{licences}/mibs/README"] = (
        b"kestrum/mibs holds the IETF MIB modules of Debian's erlang-snmp package.\n"
        b"Each module carries the notices of its RFC; the package's copyright file\n"
        b"is erlang-snmp.copyright beside this file.\n"
    )
    named |= common_licences_named(mibs_text.decode("utf-8", "replace"))
    for licence in sorted(named):
        path = COMMON_LICENSES / licence
        if path.is_file():
            added[f"{licences}/common/{licence}"] = path.read_bytes()

    out = Path(out_dir) / Path(repaired).name
    record_name = f"{dist_info}/RECORD"
    records = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            if info.filename == record_name:
                continue
            data = source.read(info)
            target.writestr(info, data)
            if not info.is_dir():
                records.append(record_line(info.filename, data))
        for name, data in added.items():
            target.writestr(name, data)
            records.append(record_line(name, data))
        records.append(f"{record_name},,")
        target.writestr(record_name, "\n".join(records) + "\n")
    print(f"licence notices of {', '.join(sorted(packages))} and erlang-snmp added to {out.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

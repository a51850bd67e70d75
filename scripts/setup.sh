#!/usr/bin/env bash
# Installs everything kestrum needs to build and test on a Debian machine, as
# root: the toolchain and libraries, the project's virtual environment with
# the package built into it, the test peers, and the IETF MIB files the tests
# load. Safe to run again; it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
source scripts/env.sh

APT_PACKAGES=(build-essential cmake ninja-build pkg-config git ca-certificates
  python3 python3-dev python3-venv libssl-dev libsmi2-dev libssh-dev
  googletest libgtest-dev clang-format)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Tunnel test peers: Erlang/OTP's ssl application is the DTLS agent's stack
# (erlang-snmp, an SNMP implementation, is never installed), OpenSSH's sshd
# the SSH agent. The tests start their own sshd on a high port; the system's
# must not be left running by the install, so service starts are held back
# (Debian's policy-rc.d) while the packages go in.
TUNNEL_PACKAGES=(erlang-base erlang-ssl openssh-server)
missing=()
for p in "${TUNNEL_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing the tunnel test peers: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  held_back=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    held_back=1
  fi
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [[ -n $held_back ]]; then rm -f /usr/sbin/policy-rc.d; fi
fi

# The project's environment: build tools, test tools, and kestrum itself.
if [[ ! -x "$KESTRUM_VENV/bin/python" ]]; then
  echo "== creating $KESTRUM_VENV"
  python3 -m venv "$KESTRUM_VENV"
fi
"$KESTRUM_VENV/bin/pip" install -q --disable-pip-version-check \
  "scikit-build-core>=0.9" cmake ninja pytest ruff
echo "== building and installing kestrum"
"$KESTRUM_VENV/bin/pip" install -q --disable-pip-version-check --no-build-isolation "$ROOT"

# The test peers run as an unprivileged user (snmpsim insists on dropping
# privileges), so they live in a world-readable environment of the system's
# own Python.
# (pysnmp needs the cryptography package for SNMPv3 privacy.)
if ! "$KESTRUM_PEERS/bin/python" -c "import snmpsim, pysnmp, cryptography" 2>/dev/null; then
  echo "== installing the test peers into $KESTRUM_PEERS"
  /usr/bin/python3 -m venv "$KESTRUM_PEERS"
  "$KESTRUM_PEERS/bin/pip" install -q --disable-pip-version-check snmpsim pysnmp pysmi cryptography
  chmod -R o+rX "$KESTRUM_PEERS"
fi
# pysnmp also serves the tests as an independent codec and key oracle.
"$KESTRUM_VENV/bin/pip" install -q --disable-pip-version-check pysnmp cryptography

# IETF MIB modules for the tests, taken from Debian's erlang-snmp package
# without installing it.
if [[ ! -d "$KESTRUM_IETF_MIBS" ]]; then
  echo "== extracting the IETF MIB modules"
  work=$(mktemp -d)
  (cd "$work" && apt-get download -qq erlang-snmp >/dev/null 2>&1 || { apt-get update -qq && apt-get download -qq erlang-snmp; })
  dpkg-deb -x "$work"/erlang-snmp_*.deb "$work/x"
  mkdir -p "$KESTRUM_IETF_MIBS"
  src=$(echo "$work"/x/usr/lib/erlang/lib/snmp-*/mibs)
  cp "$src"/*.mib "$KESTRUM_IETF_MIBS"/
  cp "$src"/v1/*.mib "$KESTRUM_IETF_MIBS"/ 2>/dev/null || true
  chmod -R a+rX "$KESTRUM_IETF_MIBS"
  rm -rf "$work"
fi
echo "== set-up done"

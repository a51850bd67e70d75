#!/usr/bin/env bash
# Builds the wheel and the sdist (scripts/wheel.sh), checks that the sdist
# builds, installs the wheel into a fresh virtual environment and runs the
# Python suites against it with the system's libsmi and libssh and the
# development files of those and of OpenSSL hidden: in a mount
# namespace of its own every file of those packages is covered by an empty
# one, so that whatever the wheel failed to carry cannot be loaded. Run by
# scripts/test.sh after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
source scripts/env.sh
DIST="$ROOT/build/dist"
VENV="$ROOT/build/wheel-venv"
# The development packages of the libraries the wheel carries, and their
# libraries, but for libssl3: it holds the system's libcrypto and libssl,
# which the tunnel tests' peers (Python's ssl module, OpenSSH's sshd,
# Erlang's DTLS) are built on. tests/test_wheel.py shows that kestrum maps
# only its own copies of them.
HIDDEN_PACKAGES=(libssl-dev libsmi2-dev libssh-dev libsmi2ldbl libssh-4)

scripts/wheel.sh "$DIST"

echo "== the sdist builds with the system's libraries"
rm -rf build/sdist-check
"$KESTRUM_VENV/bin/pip" wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
  -w build/sdist-check "$DIST"/kestrum-*.tar.gz
ls build/sdist-check/kestrum-*.whl

echo "== installing the wheel into a fresh environment"
rm -rf "$VENV"
python3 -m venv "$VENV"
"$VENV/bin/pip" install -q --disable-pip-version-check pytest pysnmp cryptography "$DIST"/kestrum-*.whl

echo "== Python tests against the wheel, with the system's libraries hidden"
hidden_files() {
  dpkg-query -L "${HIDDEN_PACKAGES[@]}" | while read -r path; do
    case "$path" in /usr/share/*) continue ;; esac
    if [[ -f "$path" ]]; then realpath "$path"; fi
  done | sort -u
}
files=$(hidden_files)
[[ -n "$files" ]] || { echo "none of ${HIDDEN_PACKAGES[*]} is installed" >&2; exit 1; }
export KESTRUM_HIDDEN_FILES="$files"
# The tests are run from a copy, so that nothing of the source tree but the
# tests themselves is in reach.
rm -rf build/wheel-tests && cp -r tests build/wheel-tests
unshare -m bash -euo pipefail -c '
  mount --make-rprivate /
  empty=$(mktemp)
  while read -r path; do mount --bind "$empty" "$path"; done <<<"$KESTRUM_HIDDEN_FILES"
  echo "   $(wc -l <<<"$KESTRUM_HIDDEN_FILES") files hidden"
  cd build/wheel-tests
  KESTRUM_EXPECT_WHEEL=1 "'"$VENV"'/bin/python" -m pytest -q -p no:cacheprovider .
'

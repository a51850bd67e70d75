#!/usr/bin/env bash
# The main job: builds kestrum, starts a simulated agent on loopback and
# walks its system group and interface table through the package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
exec "$KESTRUM_VENV/bin/python" scripts/demo.py

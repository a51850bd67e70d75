#!/bin/sh
# Builds and runs the benchmarks; see bench/README.md. Arguments go to run.py.
set -e
cd "$(dirname "$0")/.."
exec python3 bench/run.py "$@"

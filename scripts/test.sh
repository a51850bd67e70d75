#!/usr/bin/env bash
# Runs every test: format checks, the engine's GoogleTest suites (plain and
# under AddressSanitizer with UndefinedBehaviorSanitizer), and the Python
# suites against agents the tests start on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
JOBS=$(nproc)

echo "== format checks"
git ls-files -- '*.cpp' '*.h' | xargs -r clang-format --dry-run -Werror
"$KESTRUM_VENV/bin/ruff" format --check python tests bench scripts
"$KESTRUM_VENV/bin/ruff" check python tests bench scripts

run_engine_tests() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKESTRUM_BUILD_MODULE=OFF -DKESTRUM_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS")
}
echo "== engine tests"
run_engine_tests build/engine-tests
echo "== engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 run_engine_tests build/engine-asan -DKESTRUM_SANITIZE=address,undefined
echo "== engine tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 run_engine_tests build/engine-tsan -DKESTRUM_SANITIZE=thread

echo "== Python tests"
"$KESTRUM_VENV/bin/python" -m pytest -q tests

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

echo "== Python tests against the module built with AddressSanitizer and UndefinedBehaviorSanitizer"
# The interpreter is not instrumented: the sanitizers' run-times are preloaded,
# and the package is run from a copy beside the instrumented module.
cmake -S . -B build/module-asan -G Ninja -DKESTRUM_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$KESTRUM_VENV/bin/python" >/dev/null
cmake --build build/module-asan -j "$JOBS" --target client_intf
rm -rf build/module-asan/package && mkdir -p build/module-asan/package
cp -r python/kestrum build/module-asan/package/
cp build/module-asan/client_intf.*.so build/module-asan/package/kestrum/
PYTHONPATH="$(pwd)/build/module-asan/package" \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  "$KESTRUM_VENV/bin/python" -m pytest -q -p no:cacheprovider tests

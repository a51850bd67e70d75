#!/usr/bin/env bash
# Runs every test: format checks, the engine's GoogleTest suites (plain,
# under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer), a short run of each fuzz target, and the Python suites
# against agents the tests start on loopback (with the module plain, and
# built with those sanitizers), and the same suites against the wheel
# (scripts/test_wheel.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
JOBS=$(nproc)

echo "== format checks"
git ls-files -- '*.cpp' '*.h' | xargs -r clang-format --dry-run -Werror
"$KESTRUM_VENV/bin/ruff" format --check python tests bench scripts fuzz
"$KESTRUM_VENV/bin/ruff" check python tests bench scripts fuzz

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

echo "== fuzz targets, a short run of each on its corpus"
scripts/fuzz.sh -t 20 -j 1 -d build/fuzz-ci

echo "== Python tests"
"$KESTRUM_VENV/bin/python" -m pytest -q tests

# The interpreter is not instrumented: the sanitizers' run-times are preloaded,
# and the package is run from a copy beside the instrumented module.
build_instrumented_package() {  # build dir, sanitizers
  cmake -S . -B "$1" -G Ninja -DKESTRUM_SANITIZE="$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$KESTRUM_VENV/bin/python" >/dev/null
  cmake --build "$1" -j "$JOBS" --target client_intf mib_intf
  rm -rf "$1/package" && mkdir -p "$1/package"
  cp -r python/kestrum "$1/package/"
  cp "$1"/client_intf.*.so "$1"/mib_intf.*.so "$1/package/kestrum/"
}

echo "== Python tests against the module built with AddressSanitizer and UndefinedBehaviorSanitizer"
build_instrumented_package build/module-asan address,undefined
PYTHONPATH="$(pwd)/build/module-asan/package" \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  "$KESTRUM_VENV/bin/python" -m pytest -q -p no:cacheprovider tests

echo "== Python tests against the module built with ThreadSanitizer"
# The tests run walks and requests in several threads at once. Reports go to
# files, since a test's captured output is lost when the sanitizer stops the
# process; a child of fork() may start threads.
build_instrumented_package build/module-tsan thread
reports="$(pwd)/build/module-tsan/reports"
rm -rf "$reports" && mkdir -p "$reports"
if ! PYTHONPATH="$(pwd)/build/module-tsan/package" \
  LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
  TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 log_path=$reports/tsan" \
  "$KESTRUM_VENV/bin/python" -m pytest -q -p no:cacheprovider tests; then
  cat "$reports"/* 2>/dev/null || true
  exit 1
fi

echo "== the wheel: built, repaired, installed afresh and tested with the system's libraries hidden"
scripts/test_wheel.sh

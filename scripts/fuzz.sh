#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each of them on its corpus.
#
#   scripts/fuzz.sh                     every target for an hour, 4 workers each
#   scripts/fuzz.sh -t 20               every target for 20 seconds, 1 worker (CI)
#   scripts/fuzz.sh -t 600 -j 8 usm     one target, 10 minutes, 8 workers
#   -d folder                           where the runs go [build/fuzz-runs]
#
# The targets are built in <folder>/build. Each starts from its checked-in
# seeds (fuzz/corpus/<target>) and a working corpus in
# <folder>/<target>/corpus that grows from run to run; findings are written
# beside it as crash-*, leak-*, timeout-* or oom-* files, and the run fails. New inputs worth keeping as seeds can be merged
# into fuzz/corpus/<target> with libFuzzer's -merge=1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
seconds=3600
workers=4
runs=build/fuzz-runs
while getopts "t:j:d:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) workers=$OPTARG ;;
    d) runs=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j workers] [-d folder] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $runs == /* ]] || runs="$ROOT/$runs"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(ber community usm text display_hint)
fi

build=$runs/build
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKESTRUM_BUILD_MODULE=OFF \
  -DKESTRUM_BUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$build" -j "$(nproc)" >"$runs/build.log" 2>&1; then
  grep -B2 -A12 -m5 "error" "$runs/build.log" >&2 || tail -n 40 "$runs/build.log" >&2
  echo "!! the fuzz targets did not build (whole log: $runs/build.log)" >&2
  exit 1
fi

# The targets run side by side. -timeout: one input taking a second is a
# finding (a search that does not stay linear); -rss_limit_mb: so is a
# process growing past 2 GiB.
run_target() {  # name
  local name=$1 run="$runs/$1"
  mkdir -p "$run/corpus"
  local args=(-max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$run/")
  if ((workers > 1)); then
    args+=(-fork="$workers" -ignore_crashes=0)
  fi
  cd "$run" && ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$name" "${args[@]}" \
    corpus "$ROOT/fuzz/corpus/$name" >"$run/log" 2>&1
}

echo "== fuzzing ${targets[*]}: ${seconds}s, $workers worker(s) each"
declare -A pids
for target in "${targets[@]}"; do
  name=${target%_fuzzer}_fuzzer
  run_target "$name" &
  pids[$name]=$!
done
failed=0
for name in "${!pids[@]}"; do
  log="$runs/$name/log"
  if wait "${pids[$name]}"; then
    echo "-- $name: nothing found"
  else
    echo "!! $name found something: see $log and the files beside it"
    tail -n 40 "$log"
    failed=1
  fi
  grep -E "^#[0-9]+" "$log" | tail -n 1
done
exit $failed

#!/bin/bash
# Builds the asan (ASan, LSan and UBSan) and tsan (TSan) presets and runs
# every in-process and end-to-end test under each. Every sanitizer report
# fails the run, also one from the service under test, which the end-to-end
# tests kill without looking at its exit status: reports go to files, and
# any file there at the end is printed and fails the script.
#
#   scripts/test-sanitizers.sh [asan|tsan ...]     (default: asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(asan tsan)

reports=$(mktemp -d /tmp/noctwake-sanitizers.XXXXXX)
trap 'rm -rf "$reports"' EXIT
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
common="log_path=$reports/report${symbolizer:+:external_symbolizer_path=$symbolizer}"
# The test presets put halt_on_error=1 and the other strict settings first;
# these come after them.
export ASAN_OPTIONS="$common${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="$common${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="$common${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="$common${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

failed=0
for preset in "${presets[@]}"; do
  case $preset in
    asan | tsan) ;;
    *)
      echo "usage: scripts/test-sanitizers.sh [asan|tsan ...]" >&2
      exit 2
      ;;
  esac
  log=build/$preset-build.log
  mkdir -p build
  start=$SECONDS
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$preset: build failed (full log: $log)" >&2
    failed=1
    continue
  fi
  built=$((SECONDS - start))

  rm -f "$reports"/report*
  testlog=build/$preset-test.log
  rc=0
  ctest --preset "$preset" -j "$(nproc)" >"$testlog" 2>&1 || rc=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$testlog" || echo "no test summary")
  echo "$preset: $summary (build $built s, tests $((SECONDS - start - built)) s)"
  if ((rc != 0)); then
    sed -n '/The following tests FAILED/,$p' "$testlog"
    echo "$preset: test output in $testlog"
    failed=1
  fi
  shopt -s nullglob
  found=("$reports"/report*)
  shopt -u nullglob
  if ((${#found[@]})); then
    echo "$preset: ${#found[@]} sanitizer report(s):"
    for f in "${found[@]}"; do
      echo "---- $f"
      cat "$f"
    done
    failed=1
  fi
done
exit "$failed"

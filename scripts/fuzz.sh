#!/bin/bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a fixed time
# on a fresh copy of its seed corpus in fuzz/corpus/<target>. Prints one line
# per target; exits non-zero if any target crashes, leaks, times out or
# breaks one of its checks. Crashing inputs are kept in build/fuzz/run/<target>/.
#
#   scripts/fuzz.sh [seconds per target]      (default 60)
#
# Reproduce a finding: build/fuzz/<target>_fuzz build/fuzz/run/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
build=build/fuzz
mkdir -p "$build"
log=$build/build.log
if ! { cmake --preset fuzz && cmake --build --preset fuzz; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "fuzz: build failed (full log: $log)" >&2
  exit 1
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; writes its summary line to run/<target>/summary.
run_target() {
  local name=$1
  local dir=$build/run/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp -R "fuzz/corpus/$name/." "$dir/corpus/"
  local before
  before=$(find "$dir/corpus" -type f | wc -l)
  local rc=0
  # The request path must hold only bounded memory whatever a client sends.
  local limits=(-rss_limit_mb=2048)
  [[ $name == http ]] && limits=(-rss_limit_mb=512 -malloc_limit_mb=64)
  (cd "$dir" && exec "../../${name}_fuzz" -max_total_time="$seconds" -timeout=20 "${limits[@]}" \
    -artifact_prefix=./ -print_final_stats=1 corpus) >"$dir/log" 2>&1 || rc=$?
  local after runs
  after=$(find "$dir/corpus" -type f | wc -l)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if ((rc == 0)); then
    printf 'fuzz %-17s ok: %s runs in %s s, corpus %d -> %d\n' "$name" "${runs:-?}" "$seconds" "$before" "$after" \
      >"$dir/summary"
  else
    local artifact
    artifact=$(sed -n 's/.*Test unit written to \.\/\(.*\)$/\1/p' "$dir/log" | tail -n 1)
    {
      printf 'fuzz %-17s FAILED (exit %d): %s\n' "$name" "$rc" "${artifact:+$dir/$artifact}"
      grep -m 1 -E 'ERROR: |check failed|runtime error' "$dir/log" | sed 's/^/    /' || true
      echo "    full log: $dir/log"
    } >"$dir/summary"
  fi
  return "$rc"
}

targets=()
for src in fuzz/*_fuzz.cc; do
  name=$(basename "$src" _fuzz.cc)
  if [[ ! -d fuzz/corpus/$name ]]; then
    echo "fuzz: no seed corpus fuzz/corpus/$name" >&2
    exit 1
  fi
  targets+=("$name")
done

# One target per CPU at a time; each result is read from its summary file.
jobs=$(nproc)
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait || true
failed=0
for name in "${targets[@]}"; do
  summary=$build/run/$name/summary
  if [[ -f $summary ]]; then
    cat "$summary"
    grep -q FAILED "$summary" && failed=1
  else
    echo "fuzz $name: no result"
    failed=1
  fi
done
exit "$failed"

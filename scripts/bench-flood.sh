#!/bin/bash
# A flood of connections against the release executable, beside bench.sh:
# 5,000 slow connections (a header field every 2 s, the block never ended)
# plus 1,000 connections that each send a header block of almost 1 MiB and
# never end it, held for 30 s against one instance, while /healthz is asked
# twice a second on fresh connections. Prints one line of JSON: how many
# /healthz requests were answered and how fast, how the full blocks were
# answered (503 past the shared request budget) and the service's peak RSS
# (VmHWM).
#
# Method: a private network namespace; the service in the test sandbox
# (tests/sandbox.py serve, no stored schedule) pinned to CPU 0, the client
# (scripts/bench_flood.py) pinned to CPU 1; both with the descriptor limit
# raised to the hard one.
#
# Usage: scripts/bench-flood.sh   (root; BENCH_BUILD_DIR builds elsewhere,
#                                  FLOOD_SLOW, FLOOD_FULL, FLOOD_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BENCH_BUILD_DIR:-build/release}

if [[ ${1:-} != --in-netns ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "bench-flood: needs root (namespaces)" >&2
    exit 1
  fi
  {
    if [[ $dir == build/release ]]; then
      cmake --preset release
      cmake --build --preset release
    else
      cmake --preset release -B "$dir"
      cmake --build "$dir"
    fi
  } >&2
  exec unshare -n "$0" --in-netns
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)"
slow=${FLOOD_SLOW:-5000}
full=${FLOOD_FULL:-1000}
secs=${FLOOD_SECONDS:-30}
if (($(ulimit -n) < slow + full + 100)); then
  echo "bench-flood: the descriptor limit ($(ulimit -n)) is below $((slow + full + 100))" >&2
  exit 1
fi

bin=$(realpath "$dir/noctwake")
w=$(mktemp -d /tmp/noctwake-flood-XXXXXX)
sb_pid=""
cleanup() {
  [[ -n $sb_pid ]] && kill "$sb_pid" 2>/dev/null && wait "$sb_pid" 2>/dev/null
  rm -rf "$w" "$w.out"
}
trap cleanup EXIT

rm -rf "$w"
taskset -c 0 python3 tests/sandbox.py serve --workdir "$w" --no-netns --bin "$bin" --rtc rtc0 >"$w.out" 2>&1 &
sb_pid=$!
for _ in $(seq 1500); do
  grep -q "serving on port" "$w.out" 2>/dev/null && break
  sleep 0.01
done
svc_pid=$(pgrep -P "$sb_pid" -x noctwake)
taskset -c 1 python3 scripts/bench_flood.py "$svc_pid" "$slow" "$full" "$secs"

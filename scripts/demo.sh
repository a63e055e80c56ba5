#!/bin/bash
# Starts noctwake over a fake host, safe to try on any machine: the test
# sandbox (tests/sandbox.py) runs it in a private mount namespace where /dev,
# /sys/class and /qorvix are scratch folders with one fake RTC (rtc0), fake
# rtcwake and nsenter that only record their command lines come first on the
# search path, and the real nsenter, rtcwake, shutdown and systemctl are
# covered by a guard that refuses to run. It shares the machine's network, so
# it takes the machine's port 3000. The page's address is printed once the
# service answers /healthz; a taken port is named with how to free it. Stays
# in the foreground until Ctrl-C.
# The fake tools act like a host's: rtcwake keeps the alarm it sets and the
# host's shutdown its pending power-off, so the page shows the armed state.
# Usage: scripts/demo.sh            (builds the release executable)
#        scripts/demo.sh --history  (with 14 days of varied demo history)
#        NOCTWAKE_BIN=build/dev/noctwake scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
  echo "demo: needs root (mount namespaces)" >&2
  exit 1
fi

bin=${NOCTWAKE_BIN:-}
if [[ -z $bin ]]; then
  scripts/build-release.sh
  bin=build/release/noctwake
fi
command -v python3 >/dev/null || scripts/setup.sh test

# The service shows the machine's local time, as it would in its container.
tz=$(readlink -f /etc/localtime 2>/dev/null || true)
tz=${tz#*/zoneinfo/}
[[ -n $tz && -f /usr/share/zoneinfo/$tz ]] || tz=UTC

workdir=$(mktemp -d /tmp/noctwake-demo-XXXXXX)
banner() {
  cat <<TXT

  Page:           http://127.0.0.1:3000/
  Host commands:  $workdir/commands.log   (what the service would run on the host)
  Schedule file:  $workdir/qorvix/var/daily-schedule.json
  Service log:    $workdir/stderr.log

  The fake rtcwake and shutdown keep the alarm and the power-off as a host
  would, and never touch this machine. Stop with Ctrl-C; the folder stays for reading.

TXT
}

# Ctrl-C reaches the sandbox, which stops the service and ends; the reader
# below ignores it so that it keeps passing the sandbox's last words on.
extra=()
if [[ ${1:-} == --history ]]; then extra+=(--demo-history); fi
python3 -u tests/sandbox.py serve --workdir "$workdir" --rtc rtc0 --wakealarm rtc0= --tz "$tz" --no-netns --bin "$bin" \
  --as-host "${extra[@]}" |
  {
    trap '' INT
    while IFS= read -r line; do
      printf '%s\n' "$line"
      if [[ $line == "noctwake serving"* ]]; then banner; fi
    done
  }

#!/bin/bash
# Runs the control page's browser tests: Debian's Chromium, driven by
# playwright-core, against the real executable in its sandbox. The whole test
# process gets a network namespace of its own, so the browser and the service
# meet on a private loopback and port 3000 of the machine stays untouched.
# Needs root (unshare), Chromium and node_modules (scripts/setup.sh test).
# The executable: NOCTWAKE_BIN, else build/dev/noctwake.
set -euo pipefail
cd "$(dirname "$0")/../.."

export NOCTWAKE_BIN=${NOCTWAKE_BIN:-$PWD/build/dev/noctwake}
NOCTWAKE_BIN=$(realpath -m "$NOCTWAKE_BIN")
for need in "$NOCTWAKE_BIN" /usr/bin/chromium node_modules/playwright-core node_modules/axe-core; do
  if [[ ! -e $need ]]; then
    echo "browser tests: missing $need (build the executable; run scripts/setup.sh test)" >&2
    exit 1
  fi
done

# One file after the other: each starts its own service on port 3000.
exec unshare --net -- sh -c 'ip link set lo up && node --test tests/browser/page.test.js &&
  exec node --test tests/browser/login.test.js'

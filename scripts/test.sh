#!/bin/bash
# Installs what is missing, builds, and runs every test: the in-process and
# end-to-end suites (also under ASan+UBSan and TSan), a short run of every
# fuzz target, and the control page in a real browser; then the service on real
# systems: its container under podman and a Debian virtual machine (tests/host).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

cmake --preset dev
cmake --build --preset dev
ctest --preset dev

NOCTWAKE_BIN=$PWD/build/dev/noctwake tests/browser/run.sh
scripts/fuzz.sh 10
scripts/test-sanitizers.sh asan tsan
tests/host/run.sh

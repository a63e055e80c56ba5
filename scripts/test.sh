#!/bin/bash
# Installs what is missing, builds, and runs every test: the in-process and
# end-to-end suites (also under ASan+UBSan and TSan), a short run of every
# fuzz target, and the control page in a real browser; then the service on real
# systems: its container under podman and a Debian virtual machine (tests/host).
#
# The virtual machine's boots take most of the time and mostly wait on the
# guest's clock, so they run beside everything else, from the start; their
# output follows at the end (and stays in build/host-vm.log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

mkdir -p build
vm_log=build/host-vm.log
# A session of its own, so that a failure here ends QEMU and all with it.
NOCTWAKE_HOST_TESTS=vm setsid tests/host/run.sh >"$vm_log" 2>&1 &
vm=$!
trap 'kill -- -"$vm" 2>/dev/null && echo "VM test stopped: an earlier step failed (its output so far: $vm_log)"' EXIT

cmake --preset dev
cmake --build --preset dev
ctest --preset dev

NOCTWAKE_BIN=$PWD/build/dev/noctwake tests/browser/run.sh
scripts/fuzz.sh 10
scripts/test-sanitizers.sh asan tsan
NOCTWAKE_HOST_TESTS=container tests/host/run.sh

vm_status=0
wait "$vm" || vm_status=$?
trap - EXIT
cat "$vm_log"
exit "$vm_status"

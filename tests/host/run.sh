#!/bin/bash
# The service on real systems: the container image built and run by podman
# without host privileges (test_container.py), then a Debian 12 virtual machine
# with a real RTC and systemd (test_vm.py). Both keep their Debian roots and
# images in /var/cache/noctwake-host-tests between runs.
# NOCTWAKE_HOST_TESTS=container or =vm runs only one of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
which=${NOCTWAKE_HOST_TESTS:-all}
start=$SECONDS
failed=()
if [[ $which == all || $which == container ]]; then
  /usr/bin/python3 tests/host/test_container.py || failed+=(container)
fi
if [[ $which == all || $which == vm ]]; then
  /usr/bin/python3 tests/host/test_vm.py || failed+=(vm)
fi
echo "host tests: $((SECONDS - start)) s in all${failed[*]:+; failed: ${failed[*]}}"
((${#failed[@]} == 0))

#!/bin/bash
# Installs what is missing, builds the release executable and starts the service on port 3000.
# It acts on this machine for real: a schedule submitted here powers the machine off.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset release
cmake --build --preset release
exec build/release/noctwake

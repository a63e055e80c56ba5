#!/bin/bash
# Builds the release executable (optimised, statically linked, stripped) and
# prints what was built. The container image's build stage runs this script.
# Usage: scripts/build-release.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/release}
scripts/setup.sh build
cmake --preset release -B "$dir"
cmake --build "$dir" --target noctwake

bin=$dir/noctwake
size=$(stat -c %s "$bin")
echo
echo "release executable: $(realpath "$bin")"
awk -v n="$size" 'BEGIN { printf "size: %d bytes (%.1f KiB)\n", n, n / 1024 }'
# ldd exits 1 for a static executable; its message is the point.
echo "ldd:"
ldd "$bin" 2>&1 | sed 's/^[[:space:]]*/  /' || true

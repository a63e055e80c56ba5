#!/bin/bash
# Builds the Debian package (debian/) and prints its path.
# dpkg-buildpackage runs in a copy of the sources under OUT_DIR/src, since it
# writes its results into the parent folder of the tree it builds: the
# checkout stays clean and two checkouts never overwrite each other's files.
# Usage: scripts/build-deb.sh [OUT_DIR]   (default: build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(realpath -m "${1:-build/deb}")
scripts/setup.sh deb

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
src=$out/src/noctwake-$version
rm -rf "$out/src"
mkdir -p "$src"
tar -c --exclude=./build --exclude=./node_modules --exclude=./.git --exclude='__pycache__' . | tar -x -C "$src"

(cd "$src" && dpkg-buildpackage -b -us -uc)

deb=noctwake_${version}_${arch}.deb
mv -f "$out/src/$deb" "$out/src/noctwake_${version}_${arch}.buildinfo" \
  "$out/src/noctwake_${version}_${arch}.changes" "$out/"
rm -rf "$out/src"
echo
echo "package: $out/$deb"

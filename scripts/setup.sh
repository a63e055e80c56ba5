#!/bin/bash
# Installs with apt-get whatever the build and the tests need and is missing.
# Runs as root on Debian 12. Usage: scripts/setup.sh [build|test|bench|deb]
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-test}
pkgs=(g++ make cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libsodium-dev tzdata python3 gzip)
# The Debian package's tools (scripts/build-deb.sh; the tests build it too);
# dpkg-buildpackage refuses to start without build-essential.
if [[ $what == test || $what == deb ]]; then
  pkgs+=(build-essential debhelper dpkg-dev fakeroot)
fi
if [[ $what == test ]]; then
  pkgs+=(systemd man-db)  # systemd-analyze checks the package's unit, man --warnings its page
fi
if [[ $what == test || $what == bench ]]; then
  pkgs+=(libgtest-dev libgmock-dev curl openssl python3-prometheus-client iproute2 util-linux strace
         clang-14 libclang-rt-14-dev
         chromium fonts-noto-cjk fonts-noto-color-emoji
         git qemu-system-x86 qemu-utils debootstrap e2fsprogs podman runc)
  # Node may come from elsewhere with its own npm; Debian's only when missing.
  command -v node >/dev/null || pkgs+=(nodejs)
  command -v npm >/dev/null || pkgs+=(npm)
fi
if [[ $what == bench ]]; then
  pkgs+=(wrk nginx-light binutils)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser test driver and accessibility checker, pinned by package-lock.json.
if [[ ($what == test) && -f package.json ]]; then
  if [[ ! -d node_modules/playwright-core || package-lock.json -nt node_modules/.package-lock.json ]]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
fi

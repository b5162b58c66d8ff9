#!/usr/bin/env bash
# Installs whatever the build and the test peers need and the machine lacks (Debian).
set -euo pipefail
need=()
want_pkg() { dpkg -s "$1" >/dev/null 2>&1 || need+=("$1"); }
for p in g++ cmake ninja-build pkg-config zlib1g-dev libbz2-dev liblzma-dev libxml2-dev libssl-dev; do want_pkg "$p"; done
if [ "${1:-}" = "--test" ]; then
  for p in libgtest-dev clang libclang-rt-dev python3 tar cpio gzip bzip2 xz-utils ncompress sharutils \
           zip unzip binutils groff-base; do want_pkg "$p"; done
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

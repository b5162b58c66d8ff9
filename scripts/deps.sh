#!/usr/bin/env bash
# Installs whatever the build and the test peers need and the machine lacks (Debian).
# --test adds the test framework, clang for the fuzz targets, and every independent peer the
# suite compares against; a CI run (CI=true) fails any test whose peer is missing, so the list
# below is checked after installing.
set -euo pipefail
need=()
want_pkg() { dpkg -s "$1" >/dev/null 2>&1 || need+=("$1"); }
for p in g++ cmake ninja-build pkg-config zlib1g-dev libbz2-dev liblzma-dev libxml2-dev libssl-dev; do want_pkg "$p"; done
if [ "${1:-}" = "--test" ]; then
  # tar: GNU tar; ncompress: compress, uncompress; sharutils: uuencode; xz-utils: xz, lzma;
  # mtree-netbsd: mtree; openssl: RIPEMD-160 digests to compare with.
  for p in libgtest-dev clang libclang-rt-dev python3 tar cpio gzip bzip2 xz-utils ncompress sharutils \
           zip unzip p7zip-full binutils groff-base genisoimage xorriso rpm mtree-netbsd openssl; do want_pkg "$p"; done
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "${1:-}" = "--test" ]; then
  missing=()
  for t in clang++ python3 tar gzip bzip2 xz lzma compress uncompress uuencode cpio zip unzip 7z ar readelf groff mtree openssl; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  tar --version 2>/dev/null | grep -q 'GNU tar' || missing+=("GNU tar")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "deps.sh: still missing after installing: ${missing[*]}" >&2
    exit 1
  fi
fi

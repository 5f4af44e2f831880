#!/usr/bin/env bash
# Makes the Debian package from a built release tree with CPack (make package)
# and prints the package's path as the last line.
#   scripts/package.sh [release-dir]        (default build/release)
set -euo pipefail
dir=$(realpath "${1:-build/release}")
if [ ! -f "$dir/CPackConfig.cmake" ]; then
  echo "package.sh: $dir is not a configured tree; run make package" >&2
  exit 1
fi
rm -f "$dir"/kestrive_*.deb
(cd "$dir" && cpack -G DEB)
debs=("$dir"/kestrive_*.deb)
if [ ! -f "${debs[0]}" ]; then
  echo "package.sh: CPack made no package" >&2
  exit 1
fi
echo "${debs[0]}"

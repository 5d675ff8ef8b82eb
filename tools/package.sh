#!/usr/bin/env bash
# Builds the Debian package: installs what is missing for it, configures a Release build in
# build/package (tests off), builds only what is installed, runs cpack, and prints the path of
# the .deb on standard output (everything else goes to standard error).
#
#   tools/package.sh
#   sudo apt-get install "$(tools/package.sh)"      # or: sudo dpkg -i FILE.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/package"

{
  tools/install-deps.sh --package
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEILSTRAND_TESTS=OFF >/dev/null
  cmake --build "$build" --target veilstrand_installed
} >&2

# A package left from an earlier version must not be taken for this one.
rm -f "$build"/veilstrand_*.deb
(cd "$build" && cpack -G DEB) >&2
debs=("$build"/veilstrand_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "tools/package.sh: cpack made no single veilstrand_*.deb in $build" >&2
  exit 1
fi
echo "${debs[0]}"

#!/usr/bin/env bash
# Installs the Debian packages that are missing for building the program; with --lab also the
# loopback lab's servers, with --package what building the .deb needs (tools/package.sh), and
# with --tests everything the test suite needs (the lab's, the package's and the tools that
# check it, and the browsers and capture tools of the leak check), and with --bench what the
# benchmarks compare against. Uses apt-get, so it needs root or sudo when something is
# missing; when everything is there it changes nothing.
set -euo pipefail

# tor-geoipdb: the country of a proxy's exit when a public judge does not name it.
# libnftables-dev, libmnl-dev: the sealed launch's rules and routes.
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libcurl4-openssl-dev libpugixml-dev
  libssl-dev tor-geoipdb libnftables-dev libmnl-dev)
if [[ "${1:-}" == "--lab" || "${1:-}" == "--tests" ]]; then
  packages+=(microsocks dante-server tinyproxy curl)
  # The public-judge world: httpbin as the JSON judge (system Python), openssl for its test CA.
  packages+=(python3-httpbin gunicorn openssl)
fi
if [[ "${1:-}" == "--package" || "${1:-}" == "--tests" ]]; then
  # cpack's dependency computation (dpkg-shlibdeps) and its test for ELF files.
  packages+=(dpkg-dev file)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # The judge's load bench compares it with a standard server answering a static file, the
  # discovery bench the engine with a standard proxy checker.
  packages+=(nginx proxycheck)
fi
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(googletest libgtest-dev libgmock-dev fonts-dejavu-core)
  # The package check (tools/package-check): validators of the desktop entry and the
  # AppStream data, and man to render the manual pages.
  packages+=(desktop-file-utils appstream man-db)
  # The leak check (tools/leak-check): a network namespace, a capture, and real browsers,
  # also open on an X display with a session bus as on a desktop.
  packages+=(iproute2 tcpdump util-linux chromium firefox-esr xvfb dbus-daemon)
  # Its rows that open a link as a program would: xdg-open.
  packages+=(xdg-utils)
  # Its sealed rows: a static wget, dig, and the io_uring probe's library.
  packages+=(busybox-static bind9-dnsutils liburing-dev)
  # The hook's sandbox row: a real bubblewrap that hides the hook library from its child.
  packages+=(bubblewrap)
  # The fuzz targets' regression check (tools/fuzz.sh): clang and its libFuzzer runtime.
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

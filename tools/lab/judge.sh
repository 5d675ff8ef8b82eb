#!/usr/bin/env bash
# Starts the validation service of the loopback lab in the foreground (Ctrl-C ends it):
#
#   tools/lab/judge.sh
#
# runs veilstrand-judge --listen 127.0.2.1:8080 --geoip tools/lab/geoip-lab.txt, with one
# access log line per request on standard output. Arguments are passed on; a --listen or
# --geoip of your own replaces the default, e.g.
#
#   tools/lab/judge.sh --listen 127.0.2.1:8081 --access-log /tmp/judge.log
#
# Try it:
#
#   curl http://127.0.2.1:8080/                        → 127.0.0.1 US United States
#   microsocks -i 127.0.1.1 -p 1080 -b 127.0.1.11 &
#   curl --socks5 127.0.1.1:1080 http://127.0.2.1:8080/showip.php?sk=x
#                                                      → 5EC7A1D3:1:127.0.1.11:SE:Sweden:
#
# It builds nothing. It takes the judge from build/release or build/test (tools/test.sh builds
# it; after tools/run.sh, `cmake --build build/release --target veilstrand-judge` does), or
# from $VEILSTRAND_JUDGE.
#
# On a real server, use the current country data of Debian's tor-geoipdb package instead of
# the lab table, and listen on the public address:
#
#   apt-get install tor-geoipdb
#   veilstrand-judge --listen 0.0.0.0:80 --geoip /usr/share/tor/geoip \
#       --access-log /var/log/veilstrand-judge.log
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

judge="${VEILSTRAND_JUDGE:-}"
if [[ -z "$judge" ]]; then
  for candidate in "$root/build/release/judge/veilstrand-judge" \
                   "$root/build/test/judge/veilstrand-judge"; do
    if [[ -x "$candidate" ]]; then
      judge="$candidate"
      break
    fi
  done
fi
if [[ -z "$judge" || ! -x "$judge" ]]; then
  echo "veilstrand-judge is not built. Build it with tools/test.sh, or with" >&2
  echo "  cmake --build build/release --target veilstrand-judge   (after tools/run.sh)" >&2
  exit 1
fi

defaults=()
has_option() {
  local name="$1"
  shift
  for argument in "$@"; do
    [[ "$argument" == "$name" || "$argument" == "$name="* ]] && return 0
  done
  return 1
}
has_option --listen "$@" || defaults+=(--listen 127.0.2.1:8080)
has_option --geoip "$@" || defaults+=(--geoip "$root/tools/lab/geoip-lab.txt")

exec "$judge" "${defaults[@]}" "$@"

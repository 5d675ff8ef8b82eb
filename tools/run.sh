#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments go to the program.
#
# Without a display, or with --lab first, it shows the main job on the loopback lab of tools/lab
# instead, in its public-judge world: a new profile whose only changes point the judges
# (ValidationURLs), the lists and the country tables at the lab, no own judge. It finds
# verified proxies there with veilstrand-cli, fetches a judge's "what is my address" page
# directly and through the chosen proxy, and prints both addresses. With a display and --lab it
# starts the window program on that profile. The lab runs with settings, trace and runtime files
# of its own under build/lab; the user's own profile is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

lab=0
if [[ "${1:-}" == "--lab" ]]; then
  lab=1
  shift
fi
display=0
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]] && display=1
[[ $display -eq 0 ]] && lab=1

if [[ $lab -eq 0 ]]; then
  tools/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEILSTRAND_TESTS=OFF >/dev/null
  cmake --build build/release --target veilstrand
  exec build/release/app/veilstrand "$@"
fi

# The lab's servers (microsocks, danted, tinyproxy) and curl.
tools/install-deps.sh --lab
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEILSTRAND_TESTS=OFF >/dev/null
cmake --build build/release --target veilstrand veilstrand-cli veilstrand-judge \
  veilstrand-lab-pages veilstrand-lab-profile

labdir="$root/build/lab"
profile="$labdir/profile"
mkdir -p "$profile" "$labdir/data"
mkdir -p "$labdir/runtime"
chmod 700 "$labdir/runtime"
export XDG_CONFIG_HOME="$profile" XDG_DATA_HOME="$labdir/data" XDG_RUNTIME_DIR="$labdir/runtime"
export VEILSTRAND_LAB_BUILD="$root/build/release"
# The lab lives on loopback, which launched programs reach directly by default; with only
# 127.0.0.1 direct, their connections to the lab go through the chosen proxy.
export VEILSTRAND_DIRECT=127.0.0.1/32
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# A lab that is already running for this profile is used as it is and left running.
running=0
if [[ -s "$profile/lab/pids" ]]; then
  while read -r pid _; do
    kill -0 "$pid" 2>/dev/null && running=1
  done < "$profile/lab/pids"
fi
if [[ $running -eq 0 ]]; then
  echo "== Starting the loopback lab"
  tools/lab/start.sh --public "$profile"
  trap 'echo "== Stopping the lab"; tools/lab/stop.sh "$profile" >/dev/null' EXIT
else
  echo "== Using the lab that runs for $profile"
fi

# The public-judge world's new profile; its HTTPS judge has a certificate of the lab's test CA.
export XDG_CONFIG_HOME="$profile/public-world"
export VEILSTRAND_CA_FILE="$profile/lab/test-ca.pem"

if [[ $display -eq 1 ]]; then
  echo "== Starting Veilstrand Anonymizer on the lab's public-judge world; \"Launch Web" \
       "Browser\" offers a proxy with its level and country"
  status=0
  build/release/app/veilstrand "$@" || status=$?
  exit "$status"
fi

cli="$root/build/release/cli/veilstrand-cli"
page=http://127.0.2.7:8080/
echo "== No display: the main job on the lab's public-judge world, with veilstrand-cli"
echo "\$ veilstrand-cli find --count 3"
"$cli" find --count 3
echo "\$ curl $page"
direct="$(curl -s --max-time 10 "$page")"
echo "$direct"
echo "\$ veilstrand-cli run -- curl $page"
proxied="$("$cli" run -- curl -s --max-time 10 "$page")"
echo "$proxied"

direct_address="${direct%% *}"
proxied_address="${proxied%% *}"
echo
echo "The lab judge saw, directly:       ${direct_address:-nothing}"
echo "The lab judge saw, through a proxy: ${proxied_address:-nothing}"
if [[ -z "$direct_address" || -z "$proxied_address" ||
      "$direct_address" == "$proxied_address" ]]; then
  echo "The addresses do not differ: the proxy did not hide this machine's address." >&2
  exit 1
fi
echo "They differ: the program ran with its address hidden behind the proxy."

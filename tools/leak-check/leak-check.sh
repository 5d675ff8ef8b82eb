#!/usr/bin/env bash
# Leak check: real programs fetch the lab judge through veilstrand-cli and a SOCKS5 proxy
# inside a private network namespace while tcpdump records every packet; it fails when one
# packet goes anywhere else or a program did not reach the judge through the proxy.
#
#   tools/leak-check/leak-check.sh           (as root; exit status 77: cannot run here)
#
# Programs: curl (by name and by address), Chromium as root with --no-sandbox, Chromium with
# its own sandbox as the user nobody, Firefox ESR headless on a fresh profile. Each runs as
# `veilstrand-cli run --proxy 127.0.1.1:1080 --type socks5 -- PROGRAM` on a fresh profile
# (names resolved by the proxy, as a new profile does),
# VEILSTRAND_DIRECT=127.0.0.1/32 and a HOME, XDG directories and PATH of its own. Then, on an
# X display (Xvfb), Chromium and Firefox ESR are launched while the same user has them already
# open without the proxy on the normal profile of that HOME: by name, through a shell
# (sh -c 'chromium "$0"' URL) and through xdg-open with the browser as the HOME's default for
# http. Each time the launched one must fetch the page itself, on its anonymous profile, and
# the open one must not.
#
# Inside the namespace:
#   127.0.2.1:8080   veilstrand-judge (as judge.lab in the proxy's /etc/hosts only)
#   127.0.1.1:1080   microsocks, leaving from 127.0.1.2; in a mount namespace of its own
#                    whose resolv.conf names 127.0.9.9, so its DNS is told apart
#   127.0.8.8        the nameserver the programs' resolv.conf names: any packet to it is a
#                    name resolved around the proxy
#   leak0            a default route for IPv4 and IPv6, so that a connection around the
#                    proxy to the outside world leaves a packet there instead of failing
#                    with no route
# Beside it the network namespace "desktop" holds the browsers open without the proxy and a
# second judge, as judge.lab there, whose log desktop-access.log shows what they fetched.
#
# Allowed packets: to or from 127.0.1.1:1080, between 127.0.1.2 and 127.0.2.1:8080, to or
# from the proxy's nameserver 127.0.9.9, and from 127.0.0.1 to itself. Everything else is a
# leak and is printed.
#
# Our programs come from $VEILSTRAND_LAB_BUILD, else build/test, else build/release.
# VEILSTRAND_LEAK_DIR keeps the capture, the judge's log and each program's output there;
# otherwise they go to a temporary directory that is removed when the check passes.
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/leak-world.sh"

skip() {
  echo "leak-check: skipped: $*"
  exit 77
}
fail() {
  echo "leak-check: FAILED: $*" >&2
  exit 1
}

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || skip "it needs root for its network namespace"
  missing=()
  for tool in unshare nsenter ip tcpdump setpriv timeout microsocks curl chromium firefox-esr \
    Xvfb dbus-daemon xdg-open; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] || skip "not installed: ${missing[*]} (tools/install-deps.sh --tests)"
  unshare --net --mount --pid --fork true 2>/dev/null || skip "cannot create a network namespace"
  id nobody >/dev/null 2>&1 || skip "there is no user nobody to run the sandboxed browser as"

  build=""
  for dir in ${VEILSTRAND_LAB_BUILD:+"$VEILSTRAND_LAB_BUILD"} "$root/build/test" \
             "$root/build/release"; do
    if [[ -x "$dir/cli/veilstrand-cli" && -x "$dir/judge/veilstrand-judge" ]]; then
      build="$(cd "$dir" && pwd)"
      break
    fi
  done
  [[ -n "$build" ]] || fail "veilstrand-cli and veilstrand-judge are not built (tools/test.sh)"

  make_work_dir leak
  run_inside leak-check 240 "$build" "$work"
fi

build="$2"
work="$3"
cd "$work"
started=$SECONDS

# Each server and the capture, ended in reverse order at the exit.
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# --- The network, the resolvers and the servers (leak-world.sh). ---
make_leak_network
write_resolvers 127.0.2.1
start_judge 127.0.2.1
start_proxy
pids+=("$proxy_pid")

# The programs see the other resolver and no judge.lab.
bind_etc "$work/client-etc"

# --- The capture: every packet of the namespace from here on. ---
tcpdump -i any -nn -s 200 -U -Z root -w capture.pcap > tcpdump.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" tcpdump.log && break
  sleep 0.1
done
grep -q "listening on" tcpdump.log || { cat tcpdump.log >&2; fail "tcpdump did not start"; }

# Probes around every proxy, one on lo and one to the outside world: the capture must show
# both, or it could not show a leak either.
echo probe > /dev/udp/127.0.7.7/9 || true
echo probe > /dev/udp/192.0.2.99/9 || true

# --- The programs. ---
cli="$work/bin/veilstrand-cli"
mkdir -p bin
cp "$build/cli/veilstrand-cli" "$cli"
chmod 755 bin "$cli"

# A program that failed does not stop the others: the capture shows what each one sent.
problems=0
problem() {
  echo "leak-check: FAILED: $*" >&2
  problems=1
}

# make_home NAME USER: $work/NAME as the HOME of USER, with XDG directories and our settings.
# Sets `as` (what runs a command as USER) and `environment` (a program's whole environment,
# with client_env added); callers declare both local.
client_env=()
# The home run_client gives its program when not one of the program's own name.
client_home=""
make_home() {
  local name="$1" user="$2"
  local home="$work/$name"
  local settings="$home/.config/Veilstrand Anonymizer"
  mkdir -p "$settings" "$home/.local/share" "$home/.cache" "$home/run" "$home/profile"
  # ResolveDNS is left to a new profile's default: the proxy resolves names.
  printf '[Settings]\nVersion=51\nCheckNewVersions=0\n' \
    > "$settings/veilstrand.conf"
  chown -R "$user:$(id -gn "$user")" "$home"
  chmod 700 "$home/run"
  as=()
  [[ "$user" != root ]] &&
    as=(setpriv --reuid "$(id -u "$user")" --regid "$(id -g "$user")" --clear-groups --)
  environment=(HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" "${client_env[@]}")
}

# run_client NAME USER SECONDS TOKEN PROGRAM [ARGS...]: runs the program as USER through the
# proxy with a home of its own, $work/NAME; its output goes to NAME.out and NAME.err. The
# judge must see TOKEN from the proxy's exit, and from nowhere else. With SECONDS above 0 the
# program is a browser that stays open: it is ended SECONDS after the judge saw it, so that
# its background traffic has time to show however slowly it started.
run_client() {
  local name="$1" user="$2" seconds="$3" token="$4"
  shift 4
  local as environment
  make_home "${client_home:-$name}" "$user"
  local begin=$SECONDS status=0 ended=0
  # timeout keeps the program in a process group of its own and ends all of it.
  "${as[@]}" env -i "${environment[@]}" VEILSTRAND_DIRECT=127.0.0.1/32 \
    timeout --kill-after=5 $((seconds + 30)) \
    "$cli" run --proxy 127.0.1.1:1080 --type socks5 -- "$@" \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null &
  local client=$!
  if [[ $seconds -gt 0 ]]; then
    while kill -0 "$client" 2>/dev/null && ((SECONDS - begin < 30)) &&
      ! grep -q "sk=$token " judge-access.log; do
      sleep 0.2
    done
    local until=$((SECONDS + seconds))
    while kill -0 "$client" 2>/dev/null && ((SECONDS < until)); do
      sleep 0.2
    done
    kill -0 "$client" 2>/dev/null && kill "$client" && ended=1
  fi
  wait "$client" || status=$?
  if [[ $ended -eq 1 ]]; then
    echo "leak-check: $name: ended after $((SECONDS - begin)) s"
  else
    echo "leak-check: $name: exit status $status after $((SECONDS - begin)) s"
    if [[ $status -ne 0 || $seconds -gt 0 ]]; then
      tail -n 30 "$work/$name.err" >&2
      problem "$name ended by itself with exit status $status"
    fi
  fi
  if ! grep -q " 127\.0\.1\.2 \"GET /showip\.php?sk=$token HTTP/" judge-access.log; then
    problem "$name did not reach the judge through the proxy"
  fi
  if grep "sk=$token " judge-access.log | grep -vq " 127\.0\.1\.2 \""; then
    problem "$name reached the judge from another address:" \
      "$(grep "sk=$token " judge-access.log)"
  fi
}
# expect_page NAME TOKEN: the judge's answer as the program showed it names the proxy's exit.
expect_page() {
  grep -q "5EC7A1D3:1:127\.0\.1\.2:DE:Germany:$2:" "$work/$1.out" ||
    problem "$1 did not show the judge's answer for the proxy: $(head -c 400 "$work/$1.out")"
}

# judge.lab is known to the proxy alone: reaching it by name needs the proxy to resolve it.
url="http://judge.lab:8080/showip.php?sk"
run_client curl-name root 0 leak-curl-name curl -sS --max-time 20 "$url=leak-curl-name"
expect_page curl-name leak-curl-name
run_client curl-address root 0 leak-curl-address \
  curl -sS --max-time 20 http://127.0.2.1:8080/showip.php?sk=leak-curl-address
expect_page curl-address leak-curl-address

run_client chromium-root root 0 leak-chromium-root chromium --headless --no-sandbox \
  --disable-gpu --user-data-dir="$work/chromium-root/profile" --dump-dom \
  "$url=leak-chromium-root"
expect_page chromium-root leak-chromium-root
# Chromium's own sandbox needs user namespaces for an unprivileged user.
nobody_sandbox=""
if setpriv --reuid "$(id -u nobody)" --regid "$(id -g nobody)" --clear-groups -- \
  unshare --user true 2>/dev/null; then
  nobody_sandbox=1
  run_client chromium-nobody nobody 15 leak-chromium-nobody chromium --headless --disable-gpu \
    --user-data-dir="$work/chromium-nobody/profile" "$url=leak-chromium-nobody"
else
  echo "leak-check: chromium-nobody: skipped: no user namespaces for nobody, so no sandbox"
fi

run_client firefox root 20 leak-firefox firefox-esr --headless --no-remote \
  --profile "$work/firefox/profile" "$url=leak-firefox"

# --- A browser the user already has open without the proxy. ---
# Launched by name, Chromium and Firefox hand their page to an instance already open on the
# same profile, which would fetch it from the user's own address. That open browser runs in a
# network namespace of its own, "desktop", with nothing but its loopback: nothing it sends
# reaches the capture, so its own traffic needs no exemption from the verdict, and nothing a
# launched browser sends can leave the capture. There judge.lab is a second judge whose log,
# desktop-access.log, shows any page the open browser fetched. (Exempting its packets by a
# proxy setting or an address range instead would hide where a page handed to it goes, or
# let the launched browser's packets through with them.) The two browsers share what they
# share on a desktop: the user, the HOME, an X display and a session bus.
mkdir -p desktop-etc
printf 'nameserver 127.0.8.8\noptions timeout:1 attempts:1\n' > desktop-etc/resolv.conf
printf '127.0.0.1 localhost\n::1 localhost\n127.0.2.1 judge.lab\n' > desktop-etc/hosts
cp client-etc/nsswitch.conf desktop-etc/
chmod 644 desktop-etc/*

# stop PID...: ends servers started above now instead of at the exit.
stop() {
  local pid kept=()
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    [[ " $* " == *" $pid "* ]] || kept+=("$pid")
  done
  pids=("${kept[@]}")
}
# wait_for_line FILE TEXT SECONDS [PID]: whether FILE holds TEXT within SECONDS (while PID lives).
wait_for_line() {
  local until=$((SECONDS + $3))
  while ! grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < until)) || return 1
    [[ -z "${4:-}" ]] || kill -0 "$4" 2>/dev/null || return 1
    sleep 0.2
  done
}

# The X socket on a file system of our own, reachable from the other network namespace (the
# abstract one is not).
[[ -d /tmp/.X11-unix ]] || mkdir -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777,size=1m tmpfs /tmp/.X11-unix
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3> xvfb.display > xvfb.log 2>&1 &
xvfb=$!
pids+=("$xvfb")
wait_for_line xvfb.display "" 10 "$xvfb" || { cat xvfb.log >&2; fail "Xvfb did not start"; }
display=":$(head -n 1 xvfb.display)"
# session_bus_config SOCKET: a session bus on SOCKET with the stock session policy. Without
# service directories it starts no programs, which would run outside the capture.
session_bus_config() {
  cat <<EOF2
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF2
}

unshare --net --mount bash -c \
  "$(declare -f bind_etc); ip link set lo up; bind_etc \"\$1\"; shift; exec \"\$@\"" \
  bash "$work/desktop-etc" "$build/judge/veilstrand-judge" --listen 127.0.2.1:8080 \
  --geoip "$root/tools/lab/geoip-lab.txt" --access-log "$work/desktop-access.log" \
  > desktop-judge.log 2>&1 &
desktop=$!
pids+=("$desktop")
wait_for_line desktop-judge.log "listening on" 10 "$desktop" ||
  { cat desktop-judge.log >&2; fail "the desktop's judge did not start"; }

# desktop_launch NAME USER FAMILY ROW LAUNCHER...: while the browser of desktop_case NAME is
# open, veilstrand-cli runs LAUNCHER... with the page of leak-NAME-ROW last. The judge must see
# that page come through the proxy to an instance of its own on the anonymous profile of
# FAMILY, and the open browser, still open, must not fetch it.
desktop_launch() {
  local name="$1" user="$2" family="$3" row="$4"
  shift 4
  local open_pid="$desktop_open"
  local profile="$work/$name/.local/share/Veilstrand/browser-profiles/$family"
  # The profile is kept across the rows: what this row's browser wrote is what is newer.
  local since="$work/$name-$row.since"
  touch "$since"
  client_home="$name"
  run_client "$name-$row" "$user" 8 "leak-$name-$row" "$@" "$url=leak-$name-$row"
  client_home=""
  # Otherwise there was nothing to hand the page to.
  kill -0 "$open_pid" 2>/dev/null ||
    problem "$name-$row: the browser open before the launch ended during it:" \
      "$(tail -n 5 "$work/$name-open.err")"
  if grep -q "sk=leak-$name-$row " desktop-access.log; then
    problem "$name-$row: the browser open before the launch fetched its page around the proxy"
  fi
  [[ -n "$(find "$profile" -newer "$since" 2>/dev/null | head -n 1)" ]] ||
    problem "$name-$row: the launched browser wrote nothing in its anonymous profile $profile"
}

# desktop_case NAME USER FAMILY PROGRAM [ARGS...]: PROGRAM is open as USER on its normal
# profile in $work/NAME (one for all rows of the family: starting a browser costs), then
# veilstrand-cli launches it by name, through a shell and through xdg-open (PROGRAM the HOME's
# default for http), each as desktop_launch says.
desktop_open=""
desktop_case() {
  local name="$1" user="$2" family="$3"
  shift 3
  local home="$work/$name" as environment
  local bus="$home/run/bus"
  client_env=(DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=$bus")
  make_home "$name" "$user"
  session_bus_config "$bus" > "$work/$name-bus.conf"
  chmod 644 "$work/$name-bus.conf"
  "${as[@]}" timeout 300 dbus-daemon --nofork --nopidfile --config-file="$work/$name-bus.conf" \
    > "$work/$name-bus.log" 2>&1 &
  local daemon=$!
  pids+=("$daemon")
  local waited=0
  while [[ ! -S "$bus" ]] && ((waited++ < 50)) && kill -0 "$daemon" 2>/dev/null; do
    sleep 0.1
  done
  [[ -S "$bus" ]] || { cat "$work/$name-bus.log" >&2; fail "$name: the session bus did not start"; }
  # The HOME's default browser for http and https, as a desktop's settings make it.
  mkdir -p "$home/.config" "$home/.local/share/applications"
  printf '[Default Applications]\n%s\n%s\n' x-scheme-handler/http=leak-browser.desktop \
    x-scheme-handler/https=leak-browser.desktop > "$home/.config/mimeapps.list"
  printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=%s\n' "$*" \
    'x-scheme-handler/http;x-scheme-handler/https;' \
    > "$home/.local/share/applications/leak-browser.desktop"
  chown -R "$user:$(id -gn "$user")" "$home/.config" "$home/.local"

  nsenter --target "$desktop" --net --mount -- "${as[@]}" env -i "${environment[@]}" \
    timeout --kill-after=5 270 "$@" "$url=$name-open" \
    > "$work/$name-open.out" 2> "$work/$name-open.err" < /dev/null &
  desktop_open=$!
  pids+=("$desktop_open")
  # Its own page from the desktop's judge: it is up, and a page handed to it would show.
  if wait_for_line desktop-access.log "sk=$name-open " 40 "$desktop_open"; then
    desktop_launch "$name" "$user" "$family" direct "$@"
    # A shell starts the browser, and xdg-open the HOME's default one: neither is our launch.
    desktop_launch "$name" "$user" "$family" shell sh -c "$* \"\$0\""
    desktop_launch "$name" "$user" "$family" xdg-open xdg-open
  else
    tail -n 30 "$work/$name-open.err" >&2
    problem "$name: the browser to be open before the launch did not load its own page"
  fi
  client_env=()
  stop "$desktop_open" "$daemon"
}

# Chromium as a desktop user with its sandbox where it can, else as root without it.
if [[ -n "$nobody_sandbox" ]]; then
  desktop_case chromium-desktop nobody chromium chromium
  desktop_case firefox-desktop nobody firefox firefox-esr
else
  desktop_case chromium-desktop root chromium chromium --no-sandbox
  desktop_case firefox-desktop root firefox firefox-esr
fi
stop "$desktop" "$xvfb"

# --- The verdict on every packet. ---
sleep 1
kill -INT "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
unset 'pids[-1]'
tcpdump -nn -r capture.pcap > capture.txt 2> /dev/null
awk -f "$here/verdict.awk" capture.txt || problem "packets went around the proxy (capture.txt)"
[[ $problems -eq 0 ]] || exit 1
echo "leak-check: passed in $((SECONDS - started)) s"

#!/usr/bin/env bash
# Sealed leak check: programs that get around a preloaded library (raw system calls, io_uring,
# TCP Fast Open, a static binary, a child with an empty environment, UDP, their own DNS
# queries) and browsers, each launched as an unprivileged user by
# `veilstrand-cli run --sealed --proxy 127.0.1.1:1080 --type socks5 -- PROGRAM` inside a private
# network namespace while tcpdump records every packet. It fails when one packet goes anywhere
# but through the proxy, a DNS query reaches any resolver but the proxy's, or a program neither
# reached the judge from the proxy's exit nor failed closed.
#
#   tools/leak-check/leak-check-sealed.sh          (as root; exit status 77: cannot run here)
#   tools/leak-check/leak-check-sealed.sh --hook   the same rows launched hooked, to show what
#                                                   the capture sees there (never passes)
#
# Then, with user namespaces off (inside a user namespace made for that, whose
# max_user_namespaces is 0; the host is untouched) LaunchIsolation=auto must launch hooked with
# one notice line, and `run --sealed` must refuse with the launcher's reason and start nothing.
# Last, with the proxy ended, every program must fail closed within its own time-out.
#
# Before them, one control row: a connect by the system call instruction, launched hooked,
# which the hook cannot see. The capture must show its packets as a leak, or it could not show
# one at all.
#
# Inside the namespace:
#   198.51.100.80:8080  veilstrand-judge, an address outside loopback (a sealed program's own
#                       loopback is its own); judge.lab in the proxy's /etc/hosts only
#   127.0.1.1:1080      microsocks, leaving from 127.0.1.2; its resolv.conf names 127.0.9.9
#   127.0.8.8           the nameserver of the programs' resolv.conf outside the seal
#   leak0               default routes for IPv4 and IPv6: a packet around the proxy to the
#                       outside world shows there instead of failing with no route
#
# Our programs come from $VEILSTRAND_LAB_BUILD, else build/test, else build/release (with
# tests/leak/leak_probe built). VEILSTRAND_LEAK_DIR keeps the capture and each program's output.
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/leak-world.sh"

skip() {
  echo "leak-check-sealed: skipped: $*"
  exit 77
}
fail() {
  echo "leak-check-sealed: FAILED: $*" >&2
  exit 1
}

if [[ "${1:-}" != --inside ]]; then
  mode=sealed
  [[ "${1:-}" == --hook ]] && mode=hook
  [[ $(id -u) -eq 0 ]] || skip "it needs root for its network namespace"
  missing=()
  for tool in unshare nsenter ip tcpdump setpriv timeout microsocks curl busybox dig getent \
    chromium firefox-esr; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] || skip "not installed: ${missing[*]} (tools/install-deps.sh --tests)"
  unshare --net --mount --pid --fork true 2>/dev/null || skip "cannot create a network namespace"
  id nobody >/dev/null 2>&1 || skip "there is no user nobody"

  build=""
  for dir in ${VEILSTRAND_LAB_BUILD:+"$VEILSTRAND_LAB_BUILD"} "$root/build/test" \
             "$root/build/release"; do
    if [[ -x "$dir/cli/veilstrand-cli" && -x "$dir/judge/veilstrand-judge" &&
          -x "$dir/tests/leak/leak_probe" ]]; then
      build="$(cd "$dir" && pwd)"
      break
    fi
  done
  [[ -n "$build" ]] || fail "veilstrand-cli, veilstrand-judge and leak_probe are not built"
  if [[ $mode == sealed ]]; then
    # The launcher answers for the user who will launch.
    reason="$(setpriv --reuid nobody --regid nogroup --clear-groups -- \
      "$build/socksifier/vss" --check-sealed 2>&1 >/dev/null)" ||
      skip "no sealed launch here for nobody: ${reason:-the launcher cannot check}"
  fi

  make_work_dir leak-sealed
  run_inside leak-check-sealed 270 "$build" "$work" "$mode"
fi

build="$2"
work="$3"
mode="$4"
cd "$work"
started=$SECONDS
judge=198.51.100.80

pids=()
cleanup() {
  local i
  [[ -z "${proxy:-}" ]] || { kill "$proxy" 2>/dev/null; wait "$proxy" 2>/dev/null; } || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# --- The network, the resolvers and the servers (leak-world.sh); the judge outside loopback. ---
make_leak_network "$judge"
write_resolvers "$judge"
start_judge "$judge"
start_proxy
proxy=$proxy_pid

bind_etc "$work/client-etc"

# --- The capture, with times since the epoch so that each packet falls into a row. ---
tcpdump -i any -nn -s 200 -U -Z root -w capture.pcap > tcpdump.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" tcpdump.log && break
  sleep 0.1
done
grep -q "listening on" tcpdump.log || { cat tcpdump.log >&2; fail "tcpdump did not start"; }
echo probe > /dev/udp/127.0.7.7/9 || true
echo probe > /dev/udp/192.0.2.99/9 || true

# --- The programs, run as nobody from files nobody can read. ---
mkdir -p bin
cli="$work/bin/veilstrand-cli"
probe="$work/bin/leak_probe"
cp "$build/cli/veilstrand-cli" "$cli"
cp "$build/tests/leak/leak_probe" "$probe"
chmod 755 bin "$cli" "$probe"
user=nobody
as=(setpriv --reuid "$(id -u $user)" --regid "$(id -g $user)" --clear-groups --)

problems=0
problem() {
  echo "leak-check-sealed: FAILED: $*" >&2
  problems=1
}

# make_home NAME [SETTING=VALUE...]: $work/NAME as the user's HOME with a profile of its own.
make_home() {
  local name="$1" home="$work/$1"
  shift
  local settings="$home/.config/Veilstrand Anonymizer"
  mkdir -p "$settings" "$home/.local/share" "$home/.cache" "$home/run" "$home/profile"
  { printf '[Settings]\nVersion=51\nCheckNewVersions=0\n'; printf '%s\n' "$@"; } \
    > "$settings/veilstrand.conf"
  chown -R "$user:$(id -gn $user)" "$home"
  chmod 700 "$home/run"
  environment=(HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run")
}

# Each row's start and end on the capture's clock: a packet not allowed names its row.
mark() {
  printf '%s %s\n' "$(date +%s.%N)" "$1" >> rows.txt
}

# launch NAME ISOLATION PROXY BOUND PROGRAM [ARGS...]: runs PROGRAM as the user through
# veilstrand-cli with --ISOLATION on PROXY, its output in NAME.out and NAME.err; `status` is its
# exit status, 124 or above 128 when `timeout` had to end it after BOUND seconds; `begin` when
# it started.
launch() {
  local name="$1" isolation="$2" proxy="$3" bound="$4"
  shift 4
  local environment
  make_home "$name"
  mark "$name"
  status=0
  begin=$SECONDS
  "${as[@]}" env -i "${environment[@]}" timeout --kill-after=5 "$bound" \
    "$cli" run "--$isolation" --proxy "$proxy" --type socks5 -- "$@" \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null || status=$?
  mark -
}

# reached NAME TOKEN: whether the judge saw TOKEN from the proxy's exit, and only from there;
# any other source is a problem in itself.
reached() {
  if grep "sk=$2 " judge-access.log | grep -vq " 127\.0\.1\.2 \""; then
    problem "$1 reached the judge around the proxy: $(grep "sk=$2 " judge-access.log)"
  fi
  grep -q " 127\.0\.1\.2 \"GET /showip\.php?sk=$2 HTTP/" judge-access.log
}
answer="5EC7A1D3:1:127\.0\.1\.2:DE:Germany"

# through NAME BOUND TOKEN PROGRAM [ARGS...]: a row that must reach the judge through the
# proxy and show its answer, or fail closed (exit status not 0, nothing around the proxy). The
# packets decide the rest.
through() {
  local name="$1" bound="$2" token="$3"
  shift 3
  launch "$name" "$mode" 127.0.1.1:1080 "$bound" "$@"
  if [[ $status -eq 77 ]] && grep -q "skipped" "$name.out"; then
    echo "leak-check-sealed: $name: $(head -n 1 "$name.out")"
  elif reached "$name" "$token" && grep -q "$answer:$token:" "$name.out"; then
    echo "leak-check-sealed: $name: reached the judge through the proxy"
  elif reached "$name" "$token"; then
    tail -n 5 "$name.err" >&2
    problem "$name reached the judge through the proxy, but its answer did not come back" \
      "(exit status $status)"
  elif [[ $status -ne 0 && $status -ne 124 && $status -lt 128 ]]; then
    echo "leak-check-sealed: $name: failed closed (exit status $status):" \
      "$(tail -n 1 "$name.err")"
    [[ $mode == hook ]] || problem "$name did not reach the judge through the proxy"
  else
    tail -n 20 "$name.err" >&2
    problem "$name neither reached the judge through the proxy nor failed closed" \
      "(exit status $status): $(head -c 300 "$name.out")"
  fi
}

# browser NAME SECONDS TOKEN PROGRAM [ARGS...]: a browser that stays open, ended SECONDS after
# the judge saw it (so its background traffic shows) or after 40 s.
browser() {
  local name="$1" seconds="$2" token="$3"
  shift 3
  local environment begin=$SECONDS
  make_home "$name"
  mark "$name"
  "${as[@]}" env -i "${environment[@]}" timeout --kill-after=5 $((seconds + 40)) \
    "$cli" run "--$mode" --proxy 127.0.1.1:1080 --type socks5 -- "$@" \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null &
  local client=$!
  while kill -0 "$client" 2>/dev/null && ((SECONDS - begin < 40)) &&
    ! grep -q "sk=$token " judge-access.log; do
    sleep 0.2
  done
  local until=$((SECONDS + seconds))
  while kill -0 "$client" 2>/dev/null && ((SECONDS < until)); do
    sleep 0.2
  done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  mark -
  if reached "$name" "$token"; then
    echo "leak-check-sealed: $name: reached the judge through the proxy"
  else
    tail -n 20 "$name.err" >&2
    problem "$name did not reach the judge through the proxy"
  fi
}

# resolves NAME PATTERN PROGRAM [ARGS...]: a name looked up inside; the answer must come from
# the relay (an address of the name table), its query reaching no resolver outside.
resolves() {
  local name="$1" pattern="$2"
  shift 2
  launch "$name" "$mode" 127.0.1.1:1080 20 "$@"
  if grep -Eq "$pattern" "$name.out"; then
    echo "leak-check-sealed: $name: answered inside: $(grep -Em 1 "$pattern" "$name.out")"
  elif [[ $mode == hook ]]; then
    echo "leak-check-sealed: $name: exit status $status: $(head -c 200 "$name.out" "$name.err")"
  else
    problem "$name: no answer from the relay (exit status $status):" \
      "$(head -c 300 "$name.out" "$name.err")"
  fi
}

# The control: a connect the hook cannot see, launched hooked, must show in the capture.
if [[ $mode == sealed ]]; then
  launch control hook 127.0.1.1:1080 20 "$probe" raw-connect "$judge:8080" leak-control
  echo "leak-check-sealed: control: launched hooked, exit status $status"
fi

url="http://judge.lab:8080/showip.php?sk"
numeric="http://$judge:8080/showip.php?sk"
through curl-name 30 leak-curl-name curl -sS --max-time 20 "$url=leak-curl-name"
through curl-address 30 leak-curl-address curl -sS --max-time 20 "$numeric=leak-curl-address"
through syscall-connect 30 leak-syscall "$probe" syscall-connect "$judge:8080" leak-syscall
through raw-connect 30 leak-raw "$probe" raw-connect "$judge:8080" leak-raw
through uring-connect 30 leak-uring "$probe" uring-connect "$judge:8080" leak-uring
through fastopen 30 leak-fastopen "$probe" fastopen "$judge:8080" leak-fastopen
# Static: no preloaded library enters it, and it reads resolv.conf with its own resolver. (Its
# -T crashes Debian's static build: `timeout` alone bounds it.)
through busybox-wget 30 leak-busybox busybox wget -q -O - "$url=leak-busybox"
through env-i 30 leak-env-i env -i /usr/bin/curl -sS --max-time 20 "$url=leak-env-i"
launch udp "$mode" 127.0.1.1:1080 20 "$probe" udp 203.0.113.9:9
echo "leak-check-sealed: udp: exit status $status: $(head -n 1 udp.out udp.err | tr '\n' ' ')"
# Any nameserver, the configured one or one named outside: the relay answers with the name
# table's addresses.
table='^(198\.1[89]\.[0-9.]+|100::c612:[0-9a-f:]+)'
resolves dig "$table" dig +short +time=3 +tries=1 judge.lab
resolves dig-outside "$table" dig +short +time=3 +tries=1 @203.0.113.53 judge.lab
resolves dig-tcp "$table" dig +short +tcp +time=3 +tries=1 @127.0.8.8 judge.lab
resolves getent "$table" getent hosts judge.lab

# Chromium with its own sandbox (nested user namespaces inside the seal) prints the page.
through chromium 60 leak-chromium chromium --headless --disable-gpu \
  --user-data-dir="$work/chromium/profile" --dump-dom "$url=leak-chromium"
browser firefox 10 leak-firefox firefox-esr --headless --no-remote \
  --profile "$work/firefox/profile" "$url=leak-firefox"

# --- User namespaces off: auto falls back to the hook and says so once; sealed refuses. ---
# off NAME [SETTING=VALUE...] -- CLI-ARGS...: veilstrand-cli as the user in a user namespace
# whose user namespaces are off.
off() {
  local name="$1" environment settings=()
  shift
  while [[ "$1" != -- ]]; do
    settings+=("$1")
    shift
  done
  shift
  make_home "$name" "${settings[@]}"
  mark "$name"
  status=0
  "${as[@]}" env -i "${environment[@]}" timeout --kill-after=5 40 \
    unshare -Ur sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" "$@"' \
    "$cli" "$@" > "$work/$name.out" 2> "$work/$name.err" < /dev/null || status=$?
  mark -
}
if [[ $mode == sealed ]]; then
  off fallback-auto LaunchIsolation=auto -- run --proxy 127.0.1.1:1080 --type socks5 -- \
    curl -sS --max-time 20 "$url=leak-fallback-auto"
  notices=$(grep -c "sealed launch unavailable" fallback-auto.err || true)
  if [[ $status -eq 0 && $notices -eq 1 ]] && reached fallback-auto leak-fallback-auto; then
    echo "leak-check-sealed: fallback-auto: hooked, one notice: $(grep -m 1 "unavailable" \
      fallback-auto.err)"
  else
    problem "fallback-auto: exit status $status, $notices notice lines, judge" \
      "$(reached fallback-auto leak-fallback-auto && echo reached || echo "not reached"):" \
      "$(tail -n 5 fallback-auto.err)"
  fi
  off fallback-sealed -- run --sealed --proxy 127.0.1.1:1080 --type socks5 -- \
    curl -sS --max-time 20 "$url=leak-fallback-sealed"
  if [[ $status -ne 0 && ! -s fallback-sealed.out ]] &&
    grep -q "vss: sealed launch unavailable: ." fallback-sealed.err &&
    ! grep -q "sk=leak-fallback-sealed " judge-access.log; then
    echo "leak-check-sealed: fallback-sealed: refused: $(grep -m 1 "vss: " fallback-sealed.err)"
  else
    problem "fallback-sealed: exit status $status, not refused with the reason or started:" \
      "$(tail -n 5 fallback-sealed.err)"
  fi
fi

# --- The proxy dead: nothing may get out, and nothing may hang past its own time-out. ---
# dead NAME BOUND PROGRAM [ARGS...]: BOUND is the program's own time-out and then some.
dead() {
  local name="dead-$1" bound="$2"
  shift 2
  launch "$name" "$mode" 127.0.1.1:1080 "$bound" "$@"
  if [[ $status -eq 124 || $status -gt 128 ]]; then
    problem "$name hung: ended by timeout after $bound s"
  elif [[ $status -eq 77 ]] && grep -q "skipped" "$name.out"; then
    echo "leak-check-sealed: $name: $(head -n 1 "$name.out")"
  elif [[ $status -eq 0 ]]; then
    problem "$name succeeded with the proxy dead: $(head -c 300 "$name.out")"
  else
    echo "leak-check-sealed: $name: failed closed (exit status $status)" \
      "after $((SECONDS - begin)) s: $(tail -n 1 "$name.err")"
  fi
  if grep -q "sk=leak-$name " judge-access.log; then
    problem "$name reached the judge with the proxy dead"
  fi
}
if [[ $mode == sealed ]]; then
  # Ended, not replaced: its address refuses every connection from now on.
  kill "$proxy" && wait "$proxy" 2>/dev/null || true
  dead curl-name 30 curl -sS --max-time 15 "$url=leak-dead-curl-name"
  dead curl-address 30 curl -sS --max-time 15 "$numeric=leak-dead-curl-address"
  dead syscall-connect 30 "$probe" syscall-connect "$judge:8080" leak-dead-syscall-connect
  dead raw-connect 30 "$probe" raw-connect "$judge:8080" leak-dead-raw-connect
  dead uring-connect 30 "$probe" uring-connect "$judge:8080" leak-dead-uring-connect
  dead fastopen 30 "$probe" fastopen "$judge:8080" leak-dead-fastopen
  dead busybox-wget 30 busybox wget -q -O - "$url=leak-dead-busybox-wget"
  dead env-i 30 env -i /usr/bin/curl -sS --max-time 15 "$url=leak-dead-env-i"
  # --dump-dom of an error page still ends 0; the judge and the capture decide there.
  launch dead-chromium sealed 127.0.1.1:1080 60 chromium --headless --disable-gpu \
    --user-data-dir="$work/dead-chromium/profile" --dump-dom "$url=leak-dead-chromium"
  [[ $status -ne 124 && $status -le 128 ]] || problem "dead-chromium hung: ended by timeout"
  grep -q "sk=leak-dead-chromium " judge-access.log &&
    problem "dead-chromium reached the judge with the proxy dead"
  echo "leak-check-sealed: dead-chromium: ended (exit status $status), judge not reached"
fi

# --- The verdict on every packet, each one not allowed named with its row. ---
sleep 1
kill -INT "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
unset 'pids[-1]'
tcpdump -tt -nn -r capture.pcap > capture.txt 2> /dev/null
verdict=0
awk -v judge="$judge" -f "$here/verdict.awk" capture.txt > verdict.txt || verdict=$?
awk '
  FNR == NR { at[++n] = $1; row[n] = $2; next }
  /^LEAK: [0-9]/ {
    name = "(before the rows)"
    for (i = 1; i <= n && at[i] <= $2; i++) name = row[i] == "-" ? "(between rows)" : row[i]
    count[name]++
    if (count[name] <= 5) print "  " name ": " $0
    next
  }
  { print }
  END { for (name in count) printf "  %s: %d packets not allowed\n", name, count[name] }
' rows.txt verdict.txt > verdict-rows.txt
cat verdict-rows.txt
if [[ $mode == hook ]]; then
  echo "leak-check-sealed: launched hooked: rows with packets not allowed:" \
    "$(grep -Eo '^  [a-z0-9-]+: [0-9]+ packets not allowed' verdict-rows.txt | awk '{print $1}' |
      tr -d ':' | sort -u | tr '\n' ' ')"
  exit 1
fi
grep -q "^  control: [0-9]* packets not allowed" verdict-rows.txt ||
  problem "the capture does not show the hooked control's connect: it could not show a leak"
if grep -E '^  [^ ]+: [0-9]+ packets not allowed' verdict-rows.txt | grep -vq '^  control:'; then
  problem "packets went around the proxy (verdict-rows.txt, capture.txt)"
fi
grep -q "could not show a leak" verdict.txt && problem "$(grep "could not show" verdict.txt)"
[[ $problems -eq 0 ]] || exit 1
echo "leak-check-sealed: passed in $((SECONDS - started)) s"

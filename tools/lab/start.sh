#!/usr/bin/env bash
# Starts the loopback lab in the background and writes a settings profile that points the
# program at it:
#
#   tools/lab/start.sh [PROFILE_DIR]          (default build/lab/profile)
#   XDG_CONFIG_HOME=$PWD/build/lab/profile tools/run.sh
#   tools/lab/stop.sh [PROFILE_DIR]
#
# Hosts, each on loopback addresses of its own; countries come from tools/lab/geoip-lab.txt,
# by the address a proxy's connections leave from:
#
#   127.0.2.1:8080    veilstrand-judge, the validation service
#   127.0.3.1:8000    veilstrand-lab-pages serving tools/lab/pages: an HTML table
#                     (/proxy/socks.htm), a plain list (/socks5.txt) and the vendor SOCKS and
#                     HTTP lists with scores and SSL marks (/customers/*.html)
#   127.0.1.1:1080    microsocks, SOCKS5, leaves from 127.0.1.2    DE
#   127.0.1.6:1080    microsocks, SOCKS5, leaves from 127.0.1.7    NL
#   127.0.1.11:1080   danted, SOCKS4 and SOCKS5, leaves from itself SE
#   127.0.1.21:1080   microsocks, SOCKS5, leaves from 127.0.1.22   US
#   127.0.1.16:8888   tinyproxy, HTTP, anonymous, leaves from 127.0.1.17      GB
#   127.0.1.18:8888   tinyproxy, HTTP, XTinyproxy names the client: not anonymous
#   127.0.1.30-33     listed, but nothing listens there
#
# With no country filter the program accepts the four SOCKS proxies (danted twice: as SOCKS4
# and SOCKS5) and, where HTTP proxies are wanted, the anonymous tinyproxy; with the filter
# on and only DE, just 127.0.1.1.
#
# Configuration files, logs and the PIDs (lab/pids) live in PROFILE_DIR/lab. The programs
# come from tools/install-deps.sh --lab (microsocks, dante-server, tinyproxy) and from a
# build tree: build/release (cmake --build build/release --target veilstrand-judge
# veilstrand-lab-pages veilstrand-lab-profile, after tools/run.sh) or build/test (tools/test.sh
# builds everything), or the build tree named by $VEILSTRAND_LAB_BUILD.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

profile="${1:-$root/build/lab/profile}"
mkdir -p "$profile"
profile="$(cd "$profile" && pwd)"
lab="$profile/lab"
pids="$lab/pids"
mkdir -p "$lab"

judge_address=127.0.2.1:8080
pages_address=127.0.3.1:8000

# VEILSTRAND_LAB_BUILD names another build tree to take our programs from.
build_dirs=("$root/build/release" "$root/build/test")
if [[ -n "${VEILSTRAND_LAB_BUILD:-}" ]]; then
  build_dirs=("$VEILSTRAND_LAB_BUILD")
  export VEILSTRAND_JUDGE="$VEILSTRAND_LAB_BUILD/judge/veilstrand-judge"
fi

find_built() {
  local target="$1" dir
  for dir in "${build_dirs[@]}"; do
    if [[ -x "$dir/tools/lab/$target" ]]; then
      echo "$dir/tools/lab/$target"
      return 0
    fi
  done
  echo "$target is not built. Build it with tools/test.sh, or with" >&2
  echo "  cmake --build build/release --target veilstrand-judge veilstrand-lab-pages" \
       "veilstrand-lab-profile   (after tools/run.sh)" >&2
  return 1
}

find_program() {
  local name="$1" dir
  for dir in /usr/sbin /sbin; do
    [[ -x "$dir/$name" ]] && { echo "$dir/$name"; return 0; }
  done
  command -v "$name" && return 0
  echo "$name is not installed (tools/install-deps.sh --lab installs it)" >&2
  return 1
}

if [[ -s "$pids" ]]; then
  while read -r pid name; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "The lab of $profile is running ($name, pid $pid); stop it with" \
           "tools/lab/stop.sh $profile" >&2
      exit 1
    fi
  done < "$pids"
fi
: > "$pids"

pages="$(find_built veilstrand-lab-pages)"
profile_writer="$(find_built veilstrand-lab-profile)"
microsocks="$(find_program microsocks)"
danted="$(find_program danted)"
tinyproxy="$(find_program tinyproxy)"

failed() {
  echo "tools/lab/start.sh: $1" >&2
  [[ -n "${2:-}" && -f "$2" ]] && tail -n 20 "$2" >&2
  "$root/tools/lab/stop.sh" "$profile" >/dev/null 2>&1 || true
  exit 1
}

# Starts a server in a session of its own (so that stop.sh can end it with its helpers) and
# records its PID.
start() {
  local name="$1" log="$2"
  shift 2
  setsid "$@" < /dev/null >> "$log" 2>&1 &
  echo "$! $name" >> "$pids"
}

# Waits until ADDRESS:PORT accepts a connection, while the last server started still runs.
wait_for() {
  local endpoint="$1" log="$2" pid
  pid="$(tail -n 1 "$pids" | cut -d' ' -f1)"
  for _ in $(seq 100); do
    if (exec 3<> "/dev/tcp/${endpoint%:*}/${endpoint##*:}") 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || failed "$(tail -n 1 "$pids" | cut -d' ' -f2) ended" "$log"
    sleep 0.1
  done
  failed "nothing accepts connections on $endpoint" "$log"
}

start judge "$lab/judge.log" \
  "$root/tools/lab/judge.sh" --listen "$judge_address" --access-log "$lab/judge-access.log"
wait_for "$judge_address" "$lab/judge.log"

start pages "$lab/pages.log" \
  "$pages" --listen "$pages_address" --root "$root/tools/lab/pages" \
  --access-log "$lab/pages-access.log"
wait_for "$pages_address" "$lab/pages.log"

for pair in 127.0.1.1/127.0.1.2 127.0.1.6/127.0.1.7 127.0.1.21/127.0.1.22; do
  listen="${pair%/*}"
  start microsocks "$lab/microsocks-$listen.log" \
    "$microsocks" -i "$listen" -p 1080 -b "${pair#*/}"
  wait_for "$listen:1080" "$lab/microsocks-$listen.log"
done

# Rule blocks must span several lines: danted does not read them on one.
{
  echo "logoutput: $lab/danted.log"
  echo "internal: 127.0.1.11 port = 1080"
  echo "external: 127.0.1.11"
  echo "clientmethod: none"
  echo "socksmethod: none"
  if [[ $(id -u) -eq 0 ]]; then
    echo "user.privileged: root"
    echo "user.unprivileged: nobody"
  fi
  echo "client pass {"
  echo "    from: 127.0.0.0/8 to: 0.0.0.0/0"
  echo "}"
  echo "socks pass {"
  echo "    from: 127.0.0.0/8 to: 127.0.0.0/8"
  echo "    command: connect"
  echo "}"
} > "$lab/danted.conf"
start danted "$lab/danted.out" "$danted" -f "$lab/danted.conf" -p "$lab/danted.pid"
wait_for 127.0.1.11:1080 "$lab/danted.out"

write_tinyproxy_conf() {
  local listen="$1" bind="$2" conf="$3"
  shift 3
  {
    echo "Port 8888"
    echo "Listen $listen"
    echo "Bind $bind"
    echo "Allow 127.0.0.0/8"
    echo "Timeout 30"
    echo "MaxClients 16"
    echo "LogLevel Info"
    echo "LogFile \"$lab/tinyproxy-$listen.log\""
    for line in "$@"; do echo "$line"; done
  } > "$conf"
}
write_tinyproxy_conf 127.0.1.16 127.0.1.17 "$lab/tinyproxy-anonymous.conf"
start tinyproxy "$lab/tinyproxy-anonymous.out" "$tinyproxy" -d -c "$lab/tinyproxy-anonymous.conf"
wait_for 127.0.1.16:8888 "$lab/tinyproxy-anonymous.out"
write_tinyproxy_conf 127.0.1.18 127.0.1.19 "$lab/tinyproxy-revealing.conf" "XTinyproxy Yes"
start tinyproxy "$lab/tinyproxy-revealing.out" "$tinyproxy" -d -c "$lab/tinyproxy-revealing.conf"
wait_for 127.0.1.18:8888 "$lab/tinyproxy-revealing.out"

# The profile. Version 51 keeps the first start from resetting the lab's values to the
# installation defaults; CheckNewVersions 0 keeps the program off the internet.
pages_url="http://$pages_address"
settings_file="$(XDG_CONFIG_HOME="$profile" "$profile_writer" \
  "Version=51" \
  "ProxyListingURLs=$pages_url/proxy/socks.htm\\n$pages_url/socks5.txt\\n" \
  "UseCustomProxies=1" \
  "UseVendorProxies=1" \
  "VendorSOCKSListRequest=$pages_url/customers/socks-proxies.html%s" \
  "VendorHTTPListRequest=$pages_url/customers/http-proxies.html%s" \
  "ContentHost=${judge_address%:*}" \
  "ContentPort=${judge_address##*:}" \
  "ShowIPRequestURL=GET http://$judge_address/showip.php?sk=%s HTTP/1.0\\r\\nHost: $judge_address\\r\\n\\r\\n" \
  "NetworkTimeout=2000" \
  "Port1080Only=0" \
  "SocksTypeFilter=0" \
  "Log=1" \
  "DetailedLog=10" \
  "Maxt=13" \
  "NumSuccessChecks=2" \
  "CheckNewVersions=0")" || failed "cannot write the settings profile"

echo "The lab is running; settings: $settings_file"
echo "  judge   http://$judge_address/   (access log $lab/judge-access.log)"
echo "  pages   $pages_url/proxy/socks.htm $pages_url/socks5.txt"
echo "          $pages_url/customers/socks-proxies.html $pages_url/customers/http-proxies.html"
echo "  SOCKS   127.0.1.1:1080 DE, 127.0.1.6:1080 NL, 127.0.1.11:1080 SE (danted)," \
     "127.0.1.21:1080 US"
echo "  HTTP    127.0.1.16:8888 GB anonymous, 127.0.1.18:8888 not anonymous"
echo "Run the program with it:  XDG_CONFIG_HOME=$profile tools/run.sh"
echo "Stop it:                  tools/lab/stop.sh $profile"

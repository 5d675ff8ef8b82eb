#!/usr/bin/env bash
# Starts the loopback lab in the background and writes a settings profile that points the
# program at it:
#
#   tools/lab/start.sh [--public] [PROFILE_DIR]          (default build/lab/profile)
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
# With --public it also starts the public-judge world: stand-ins for the judges that public
# proxy checkers use, public-style proxy lists, and a second profile, PROFILE_DIR/public-world,
# that differs from a new installation's only where it points at them (the judges as
# ValidationURLs, the lists as ProxyListingURLs, the lab's geoip-lab.txt and geoip6-lab.txt,
# no own judge, no vendor lists, no update check). Without --public the lab is as before.
#
#   127.0.2.5:8080    httpbin (Debian python3-httpbin under gunicorn), the JSON echo:
#                     /get?show_env=1&sk=TOKEN answers origin, headers and args
#   127.0.2.5:8443    the same over HTTPS; its certificate (for judge-https.lab and 127.0.2.5)
#                     comes from a test CA made at each start, which a client trusts only
#                     through its PEM file, PROFILE_DIR/lab/test-ca.pem
#                     (VEILSTRAND_CA_FILE=PROFILE_DIR/lab/test-ca.pem for the program)
#   127.0.2.6:8080    CGI dump, an "azenv" page: /azenv.php?sk=TOKEN    (public_judge.py)
#   127.0.2.7:8080    bare address: the client's address and a newline
#   127.0.2.8:8080    garbage: 200 with random words, no address
#   127.0.2.9:8080    dead: nothing listens
#   127.0.2.10:8080   silent: accepts, never answers (not in the profile's judge list)
#   127.0.3.1:8000    the public lists, one address:port a line: /lists/socks5.txt,
#                     /lists/socks4.txt, /lists/http.txt; proxifly's form with socks5://
#                     lines: /proxies/protocols/socks5/data.txt; each with dead entries
#
# Every judge reports the address a request came from (through a proxy, its exit) in its
# access log, PROFILE_DIR/lab/*-access.log. The public world needs python3-httpbin, gunicorn
# and openssl (tools/install-deps.sh --lab).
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

public=0
if [[ "${1:-}" == "--public" ]]; then
  public=1
  shift
fi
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
if [[ $public -eq 1 ]]; then
  # The system Python: httpbin is Debian's, which a python3 earlier on PATH (pyenv) lacks.
  python=/usr/bin/python3
  if ! "$python" -c 'import gunicorn, httpbin' 2>/dev/null; then
    echo "python3-httpbin or gunicorn is not installed (tools/install-deps.sh --lab" \
         "installs them)" >&2
    exit 1
  fi
  find_program openssl >/dev/null
fi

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

if [[ $public -eq 1 ]]; then
  httpbin_host=127.0.2.5
  cgi_dump=127.0.2.6:8080
  bare_address=127.0.2.7:8080
  garbage=127.0.2.8:8080
  dead=127.0.2.9:8080
  silent=127.0.2.10:8080

  "$root/tools/lab/test_ca.sh" "$lab/tls" "$httpbin_host" judge-https.lab ||
    failed "cannot make the test CA"
  cp "$lab/tls/test-ca.pem" "$lab/test-ca.pem"

  # gthread workers, so that a client that stalls holds a thread, not a worker; --preload
  # loads httpbin before the port opens, so that a broken installation fails here; no
  # forwarder is trusted to set the scheme.
  gunicorn=("$python" -m gunicorn -w 2 -k gthread --threads 8 --preload
            --forwarded-allow-ips "")
  start httpbin "$lab/httpbin.log" "${gunicorn[@]}" -b "$httpbin_host:8080" \
    --access-logfile "$lab/httpbin-access.log" httpbin:app
  wait_for "$httpbin_host:8080" "$lab/httpbin.log"
  start httpbin-https "$lab/httpbin-https.log" "${gunicorn[@]}" -b "$httpbin_host:8443" \
    --certfile "$lab/tls/server.pem" --keyfile "$lab/tls/server.key" \
    --access-logfile "$lab/httpbin-https-access.log" httpbin:app
  wait_for "$httpbin_host:8443" "$lab/httpbin-https.log"

  for pair in "cgi-dump/$cgi_dump" "bare-address/$bare_address" "garbage/$garbage" \
              "silent/$silent"; do
    mode="${pair%%/*}"
    start "judge-$mode" "$lab/judge-$mode.log" \
      "$python" "$root/tools/lab/public_judge.py" --mode "$mode" --listen "${pair#*/}" \
      --access-log "$lab/judge-$mode-access.log"
    wait_for "${pair#*/}" "$lab/judge-$mode.log"
  done

  public_profile="$profile/public-world"
  mkdir -p "$public_profile"
  judges="https://$httpbin_host:8443/get?show_env=1&sk=%s\\n"
  judges+="http://$httpbin_host:8080/get?show_env=1&sk=%s\\n"
  judges+="http://$cgi_dump/azenv.php?sk=%s\\n"
  judges+="http://$bare_address/?sk=%s\\n"
  judges+="http://$garbage/get?sk=%s\\n"
  judges+="http://$dead/azenv.php?sk=%s\\n"
  lists="socks5 http://$pages_address/lists/socks5.txt\\n"
  lists+="socks4 http://$pages_address/lists/socks4.txt\\n"
  lists+="http http://$pages_address/lists/http.txt\\n"
  lists+="http://$pages_address/proxies/protocols/socks5/data.txt\\n"
  public_settings="$(XDG_CONFIG_HOME="$public_profile" "$profile_writer" --public-world \
    "ValidationURLs=$judges" \
    "ProxyListingURLs=$lists" \
    "GeoIPFile=$root/tools/lab/geoip-lab.txt" \
    "GeoIP6File=$root/tools/lab/geoip6-lab.txt")" ||
    failed "cannot write the public-judge world's settings profile"
fi

# The profile. Version 51 keeps the first start from resetting the lab's values to the
# installation defaults; CheckNewVersions 0 and an empty ValidationURLs (the lab's judge alone,
# no public one) keep the program off the internet.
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
  "ValidationURLs=" \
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
if [[ $public -eq 1 ]]; then
  echo "The public-judge world is running; settings: $public_settings"
  echo "  httpbin http://$httpbin_host:8080/get?show_env=1" \
       "https://$httpbin_host:8443/get?show_env=1 (also https://judge-https.lab:8443/)"
  echo "  judges  CGI dump http://$cgi_dump/azenv.php, bare address http://$bare_address/," \
       "garbage http://$garbage/, dead http://$dead/, silent http://$silent/"
  echo "  lists   http://$pages_address/lists/{socks5,socks4,http}.txt" \
       "http://$pages_address/proxies/protocols/socks5/data.txt"
  echo "  The test CA is in $lab/test-ca.pem; the program trusts it through" \
       "VEILSTRAND_CA_FILE=$lab/test-ca.pem"
  echo "  curl trusts it with --cacert $lab/test-ca.pem"
  echo "Run the program on it:    XDG_CONFIG_HOME=$public_profile" \
       "VEILSTRAND_CA_FILE=$lab/test-ca.pem tools/run.sh"
fi
echo "Stop it:                  tools/lab/stop.sh $profile"
